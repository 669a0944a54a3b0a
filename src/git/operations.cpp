#include "git/operations.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "git/history.h"
#include "git/project_lock.h"
#include "git/sparse.h"
#include "git/status.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// The id a reference points at, or empty text when it does not resolve.
std::string resolve_ref(const GitIdentity& id, const std::string& folder, const std::string& ref) {
    auto out = git_command(id, folder, {"rev-parse", "--quiet", "--verify", ref});
    if (!out.ok() || out->status != 0) return {};
    return trim(out->out);
}

// The bytes of a file of the project folder; none when it is not a regular
// file that can be read.
std::optional<std::string> folder_file_bytes(const std::string& folder, const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::path(folder) / path;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
    return read_whole_file(p);
}

// Drops from `hits` (path -> blob id brought in) the files that already hold
// exactly what the merge would write: the output of an earlier merge that was
// cut off, not the user's own work. Raw bytes are compared with the blob
// first (one git run for a batch of files); a file that differs there is
// compared with the blob as checked out (filters and line endings applied).
std::vector<std::string> differing_untracked(const GitIdentity& id, const std::string& folder,
                                             const std::string& reference,
                                             const std::vector<std::pair<std::string, std::string>>& hits) {
    constexpr std::size_t kBatch = 200;
    std::vector<std::string> differing;
    for (std::size_t start = 0; start < hits.size(); start += kBatch) {
        const std::size_t end = std::min(hits.size(), start + kBatch);
        std::vector<std::string> args = {"hash-object", "--no-filters", "--"};
        for (std::size_t i = start; i < end; ++i) args.push_back(hits[i].first);
        auto hashed = git_command(id, folder, args);
        std::vector<std::string> ids;
        if (hashed.ok() && hashed->status == 0)
            for_each_line(hashed->out, [&](std::string_view line) {
                if (!is_blank(line)) ids.push_back(trim(line));
            });
        for (std::size_t i = start; i < end; ++i) {
            const auto& [path, blob] = hits[i];
            if (ids.size() == end - start && ids[i - start] == blob) continue;
            const auto local = folder_file_bytes(folder, path);
            auto checked_out = git_command(id, folder, {"cat-file", "--filters", reference + ":" + path});
            if (local && checked_out.ok() && checked_out->status == 0 && checked_out->out == *local) continue;
            differing.push_back(path);
        }
    }
    return differing;
}

// Untracked files that merging `reference` would bring in under the same path.
// A sparse working copy lets git overwrite them without a word, so they are
// treated as colliding changes before anything is merged, unless they already
// hold exactly what the merge brings.
std::vector<std::string> untracked_in_the_way(const GitIdentity& id, const std::string& folder,
                                              const std::string& reference) {
    auto untracked = git_command(id, folder, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!untracked.ok() || untracked->status != 0) return {};
    auto local = split_nul(untracked->out);
    if (local.empty()) return {};
    // The trailing "--" keeps a project file named like a revision ("HEAD")
    // from making git refuse the revisions as ambiguous.
    auto incoming = git_command(
        id, folder, {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", "--diff-filter=A", "HEAD", reference, "--"});
    if (!incoming.ok() || incoming->status != 0) return {};
    // Records of ":<old mode> <new mode> <old id> <new id> A", then the path.
    std::map<std::string, std::string> added;  // path -> blob id of a regular file, else empty
    const auto fields = split_nul(incoming->out);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string& meta = fields[i];
        const bool regular = meta.size() > 15 && (meta.compare(8, 6, "100644") == 0 || meta.compare(8, 6, "100755") == 0);
        const auto last_space = meta.rfind(' ');
        const auto id_start = meta.rfind(' ', last_space - 1);
        added[fields[i + 1]] = regular && id_start != std::string::npos
                                   ? meta.substr(id_start + 1, last_space - id_start - 1)
                                   : std::string();
    }
    std::vector<std::string> hits;
    std::vector<std::pair<std::string, std::string>> comparable;
    for (auto& path : local) {
        auto it = added.find(path);
        if (it == added.end()) continue;
        if (it->second.empty()) hits.push_back(std::move(path));
        else comparable.emplace_back(std::move(path), it->second);
    }
    for (auto& path : differing_untracked(id, folder, reference, comparable)) hits.push_back(std::move(path));
    std::sort(hits.begin(), hits.end());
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

namespace {
thread_local FetchRecord* t_fetch_record = nullptr;

Status fetch_with(const GitIdentity& id, const std::string& folder, std::vector<std::string> args) {
    auto fetched = run_git(id, folder, args);
    Status status = fetched.ok() ? Status{} : Status(fetched.failure());
    FetchRecord::note(status);
    return status;
}
}  // namespace

FetchRecord::FetchRecord() : outer_(t_fetch_record) { t_fetch_record = this; }

FetchRecord::~FetchRecord() { t_fetch_record = outer_; }

void FetchRecord::note(const Status& fetched) {
    if (!t_fetch_record) return;
    if (fetched.ok()) t_fetch_record->found_ = Found::Answered;
    else if (fetched.error() == kServerSilentMessage) t_fetch_record->found_ = Found::Silent;
}

Status fetch_origin(const GitIdentity& id, const std::string& folder) {
    return fetch_with(id, folder, {"fetch", "--prune", "--quiet", "origin"});
}

Status fetch_origin_tags(const GitIdentity& id, const std::string& folder) {
    return fetch_with(id, folder, {"fetch", "--tags", "--quiet", "origin"});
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
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return {MergeResult::Kind::Failed, {}, lock.error()};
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
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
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
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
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
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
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
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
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
