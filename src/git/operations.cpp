#include "git/operations.h"

#include <algorithm>
#include <set>
#include <utility>

#include "git/history.h"
#include "git/status.h"
#include "util/text.h"

namespace nimbrel {

namespace {

// The id a reference points at, or empty text when it does not resolve.
std::string resolve_ref(const GitIdentity& id, const std::string& folder, const std::string& ref) {
    auto out = git_command(id, folder, {"rev-parse", "--quiet", "--verify", ref});
    if (!out.ok() || out->status != 0) return {};
    return trim(out->out);
}

// Untracked files that merging `reference` would bring in under the same path.
// A sparse working copy lets git overwrite them without a word, so they are
// treated as colliding changes before anything is merged.
std::vector<std::string> untracked_in_the_way(const GitIdentity& id, const std::string& folder,
                                              const std::string& reference) {
    auto untracked = git_command(id, folder, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!untracked.ok() || untracked->status != 0) return {};
    auto local = split_nul(untracked->out);
    if (local.empty()) return {};
    // The trailing "--" keeps a project file named like a revision ("HEAD")
    // from making git refuse the revisions as ambiguous.
    auto incoming = git_command(
        id, folder, {"diff", "--name-only", "-z", "--no-renames", "--diff-filter=A", "HEAD", reference, "--"});
    if (!incoming.ok() || incoming->status != 0) return {};
    std::set<std::string> added;
    for (auto& path : split_nul(incoming->out)) added.insert(std::move(path));
    std::vector<std::string> hits;
    for (auto& path : local)
        if (added.count(path)) hits.push_back(std::move(path));
    return hits;
}

// A merge with autostash can succeed while putting the user's edits back
// collides: git then exits 0, leaves conflict markers in the files, unmerged
// index entries and the edits in a new stash entry. Undo the merge and put the
// edits back on the commit they were made on, so the next save cannot commit
// the markers and the conflict view sees the collision as a normal one.
MergeResult undo_colliding_autostash(const GitIdentity& id, const std::string& folder,
                                     const std::string& head_before, const std::string& stash_before,
                                     std::vector<std::string> paths) {
    std::string stash_now = resolve_ref(id, folder, "refs/stash");
    if (head_before.empty() || stash_now.empty() || stash_now == stash_before) {
        // The edits are not where git said it would put them: touch nothing.
        return {MergeResult::Kind::Failed, {},
                "La operación no se pudo completar: no se han podido recolocar tus cambios."};
    }
    auto reset = run_git(id, folder, {"reset", "--quiet", "--hard", head_before});
    if (!reset.ok()) return {MergeResult::Kind::Failed, {}, reset.error()};
    auto pop = run_git(id, folder, {"stash", "pop", "--quiet"});
    if (!pop.ok()) return {MergeResult::Kind::Failed, {}, pop.error()};
    return {MergeResult::Kind::Conflicts, std::move(paths), {}};
}

}  // namespace

Status fetch_origin(const GitIdentity& id, const std::string& folder) {
    auto fetched = run_git(id, folder, {"fetch", "--prune", "--quiet", "origin"});
    if (!fetched.ok()) return fetched.failure();
    return {};
}

Status push_head(const GitIdentity& id, const std::string& folder, bool set_upstream) {
    std::vector<std::string> args = {"push"};
    if (set_upstream) args.push_back("-u");
    args.push_back("origin");
    args.push_back("HEAD");
    auto pushed = run_git(id, folder, args);
    if (!pushed.ok()) return pushed.failure();
    return {};
}

std::vector<std::string> unmerged_paths(const GitIdentity& id, const std::string& folder) {
    auto out = git_command(id, folder, {"diff", "--name-only", "-z", "--diff-filter=U"});
    if (!out.ok() || out->status != 0) return {};
    return split_nul(out->out);
}

Status stage_all(const GitIdentity& id, const std::string& folder) {
    auto added = run_git(id, folder, {"add", "-A", "--sparse"});
    if (!added.ok()) return added.failure();
    return {};
}

bool looks_like_option(std::string_view name) { return !name.empty() && name.front() == '-'; }

OpResult conflict_error(std::vector<std::string> paths) {
    OpResult r = OpResult::refusal(kConflictMessage);
    r.conflicts = std::move(paths);
    return r;
}

MergeResult git_merge_upstream(const GitIdentity& id, const std::string& folder,
                               const std::string& reference, bool autostash) {
    if (auto in_the_way = untracked_in_the_way(id, folder, reference); !in_the_way.empty())
        return {MergeResult::Kind::Conflicts, std::move(in_the_way), {}};

    std::string head_before, stash_before;
    if (autostash) {
        head_before = head_commit(id, folder);
        stash_before = resolve_ref(id, folder, "refs/stash");
    }

    std::vector<std::string> args = {"merge", "--no-edit"};
    if (autostash) args.push_back("--autostash");
    args.push_back(reference);
    auto merged = run_git(id, folder, args);
    if (merged.ok()) {
        if (autostash && !merge_in_progress(folder)) {
            if (auto paths = unmerged_paths(id, folder); !paths.empty())
                return undo_colliding_autostash(id, folder, head_before, stash_before, std::move(paths));
        }
        return {};
    }

    auto paths = unmerged_paths(id, folder);
    (void)git_ok(id, folder, {"merge", "--abort"});
    if (!paths.empty()) return {MergeResult::Kind::Conflicts, std::move(paths), {}};
    return {MergeResult::Kind::Failed, {}, merged.error()};
}

GitResult<OpResult> git_save_and_push(const GitIdentity& id, const std::string& folder,
                                      const std::string& message) {
    if (merge_in_progress(folder)) (void)git_ok(id, folder, {"merge", "--abort"});
    if (auto sparse = apply_sparse_checkout(id, folder); !sparse.ok()) return sparse.failure();
    if (auto staged = stage_all(id, folder); !staged.ok()) return staged.failure();
    if (!git_ok(id, folder, {"diff", "--cached", "--quiet"})) {
        std::string text = trim(message);
        if (text.empty()) text = kSavedCommitMessage;
        auto committed = run_git(id, folder, {"commit", "-m", text});
        if (!committed.ok()) return committed.failure();
    }
    if (auto fetched = fetch_origin(id, folder); !fetched.ok()) return fetched.failure();

    RepoStatus status = compute_status(id, folder, false);
    if (!status.published) {
        if (auto pushed = push_head(id, folder, true); !pushed.ok()) return pushed.failure();
        return OpResult::success("Cambios guardados y publicados.");
    }
    // Only a merge changes what is ahead of the server.
    std::uint32_t ahead = status.ahead;
    if (status.behind > 0) {
        MergeResult merge = git_merge_upstream(id, folder, "@{u}", false);
        if (merge.kind == MergeResult::Kind::Failed) return fail(merge.error);
        if (merge.kind == MergeResult::Kind::Conflicts) return conflict_error(std::move(merge.conflicts));
        ahead = compute_status(id, folder, false).ahead;
    }
    if (ahead > 0) {
        if (auto pushed = push_head(id, folder, false); !pushed.ok()) return pushed.failure();
    }
    return OpResult::success("Cambios guardados y subidos.");
}

GitResult<OpResult> git_update(const GitIdentity& id, const std::string& folder) {
    if (auto fetched = fetch_origin(id, folder); !fetched.ok()) return fetched.failure();
    RepoStatus status = compute_status(id, folder, false);
    if (!status.published || status.behind == 0) return OpResult::success("El proyecto ya estaba al día.");
    MergeResult merge = git_merge_upstream(id, folder, "@{u}", true);
    switch (merge.kind) {
        case MergeResult::Kind::Merged: return OpResult::success("Proyecto actualizado.");
        case MergeResult::Kind::Conflicts: return conflict_error(std::move(merge.conflicts));
        case MergeResult::Kind::Failed: break;
    }
    return fail(merge.error);
}

GitResult<OpResult> git_bring_base(const GitIdentity& id, const std::string& folder) {
    if (auto fetched = fetch_origin(id, folder); !fetched.ok()) return fetched.failure();
    RepoStatus status = compute_status(id, folder, false);
    if (status.on_default) return OpResult::success("Ya estás en la versión principal.");
    if (status.base_behind == 0)
        return OpResult::success("Ya tenías las últimas novedades de la versión principal.");
    MergeResult merge = git_merge_upstream(id, folder, "origin/" + status.default_branch, true);
    if (merge.kind == MergeResult::Kind::Failed) return fail(merge.error);
    if (merge.kind == MergeResult::Kind::Conflicts) return conflict_error(std::move(merge.conflicts));
    if (status.published && status.changes == 0 && status.behind == 0) {
        if (auto pushed = push_head(id, folder, false); !pushed.ok()) return pushed.failure();
        return OpResult::success("Novedades de la versión principal integradas y subidas.");
    }
    return OpResult::success("Novedades de la versión principal integradas. Guarda y sube cuando quieras.");
}

Status git_return_to_default(const GitIdentity& id, const std::string& folder,
                             const std::string& branch, const std::string& default_branch) {
    if (looks_like_option(branch) || looks_like_option(default_branch))
        return fail("Ese nombre no es válido. Usa letras, números y guiones.");
    (void)fetch_origin(id, folder);
    // Switching in a sparse working copy overwrites untracked files the other
    // branch also has, just as a merge does.
    if (auto in_the_way = untracked_in_the_way(id, folder, "refs/heads/" + default_branch);
        !in_the_way.empty())
        return fail(kConflictMessage);
    auto switched = run_git(id, folder, {"switch", default_branch});
    if (!switched.ok()) return switched.failure();
    (void)git_merge_upstream(id, folder, "origin/" + default_branch, true);
    auto deleted = run_git(id, folder, {"branch", "-D", branch});
    if (!deleted.ok()) return deleted.failure();
    return {};
}

}  // namespace nimbrel
