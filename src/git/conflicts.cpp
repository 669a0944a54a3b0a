#include "git/conflicts.h"

#include <utility>

#include "git/history.h"
#include "git/operations.h"
#include "git/project_lock.h"
#include "git/sparse.h"
#include "util/text.h"

namespace nimbrel {

namespace {

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

bool valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

void abort_merge(const GitIdentity& id, const std::string& folder) {
    (void)git_ok(id, folder, {"merge", "--abort"});
}

}  // namespace

Json to_json(const ConflictFile& file) {
    Json j = Json::object();
    j["path"] = file.path;
    j["mine"] = optional_text(file.mine);
    j["theirs"] = optional_text(file.theirs);
    j["base"] = optional_text(file.base);
    j["binary"] = file.binary;
    return j;
}

Json to_json(const ConflictPreview& preview) {
    Json j = Json::object();
    j["kind"] = preview.kind;
    j["branch"] = preview.branch;
    j["defaultBranch"] = preview.default_branch;
    j["files"] = Json::array();
    for (const auto& file : preview.files) j["files"].push_back(to_json(file));
    return j;
}

GitResult<RepoStatus> prepare_merge(const GitIdentity& id, const std::string& folder) {
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    if (merge_in_progress(folder)) abort_merge(id, folder);
    if (auto fetched = fetch_origin(id, folder); !fetched.ok()) return fetched.failure();
    RepoStatus status = compute_status(id, folder, false);
    if (status.changes == 0) return status;
    if (auto sparse = apply_sparse_checkout(id, folder); !sparse.ok()) return sparse.failure();
    if (auto staged = stage_all(id, folder); !staged.ok()) return staged.failure();
    auto committed = run_git(id, folder, {"commit", "-m", kSavedCommitMessage});
    if (!committed.ok()) return committed.failure();
    return compute_status(id, folder, false);
}

std::optional<MergeTarget> conflict_target(const RepoStatus& status) {
    if (status.published && status.behind > 0) return MergeTarget{"@{u}", "server"};
    if (status.on_default || status.base_behind == 0) return std::nullopt;
    return MergeTarget{"origin/" + status.default_branch, "base"};
}

FileSide show_file_at(const GitIdentity& id, const std::string& folder, const std::string& revision,
                      const std::string& path) {
    auto out = git_command(id, folder, {"show", revision + ":" + path});
    if (!out.ok() || out->status != 0) return {};
    const std::string& bytes = out->out;
    if (bytes.size() > kMaxPreviewBytes || bytes.find('\0') != std::string::npos || !valid_utf8(bytes))
        return {std::string(), true};
    return {bytes, false};
}

GitResult<ConflictPreview> git_conflict_preview(const GitIdentity& id, const std::string& folder) {
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    auto prepared = prepare_merge(id, folder);
    if (!prepared.ok()) return prepared.failure();
    const RepoStatus& status = prepared.value();
    auto target = conflict_target(status);
    if (!target)
        return fail("Ahora mismo no hay nada que juntar: el proyecto ya no tiene cambios que choquen.");

    auto tree = git_command(id, folder, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z",
                                         "HEAD", target->reference});
    if (!tree.ok()) return tree.failure();
    // 0: merges cleanly, 1: collides; anything else means git could not merge
    // at all (unrelated histories, a reference that does not resolve).
    if (tree->status < 0 || tree->status > 1) return fail(map_git_error(tree->err));
    auto paths = split_nul(tree->out);
    if (!paths.empty()) paths.erase(paths.begin());  // the merged tree's id
    if (tree->status == 0 || paths.empty())
        return fail("Los cambios ya no chocan: usa «Subir al servidor», «Descargar del servidor» o «Traer novedades».");

    std::optional<std::string> base;
    if (auto found = run_git(id, folder, {"merge-base", "HEAD", target->reference}); found.ok())
        base = trim(found.value());

    ConflictPreview preview;
    preview.kind = target->kind;
    preview.branch = status.branch;
    preview.default_branch = status.default_branch;
    for (auto& path : paths) {
        FileSide mine = show_file_at(id, folder, "HEAD", path);
        FileSide theirs = show_file_at(id, folder, target->reference, path);
        FileSide at_base = base ? show_file_at(id, folder, *base, path) : FileSide{};
        ConflictFile file;
        file.binary = mine.binary || theirs.binary || at_base.binary;
        file.mine = std::move(mine.text);
        file.theirs = std::move(theirs.text);
        file.base = std::move(at_base.text);
        file.path = std::move(path);
        preview.files.push_back(std::move(file));
    }
    return preview;
}

GitResult<OpResult> git_resolve_conflicts(const GitIdentity& id, const std::string& folder,
                                          const std::map<std::string, std::string>& choices) {
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    auto prepared = prepare_merge(id, folder);
    if (!prepared.ok()) return prepared.failure();
    auto target = conflict_target(prepared.value());
    if (!target) return OpResult::success("No había nada que juntar.");

    auto merge = git_command(id, folder, {"merge", "--no-commit", "--no-edit", target->reference});
    if (!merge.ok()) return merge.failure();
    const bool merging = merge_in_progress(folder);
    auto paths = unmerged_paths(id, folder);
    if (merge->status != 0 && paths.empty()) {
        // git refused to merge at all; nothing was settled, so nothing may be pushed.
        abort_merge(id, folder);
        return fail(map_git_error(merge->err));
    }

    for (const auto& path : paths) {
        auto choice = choices.find(path);
        if (choice == choices.end()) {
            abort_merge(id, folder);
            return fail("Falta elegir qué hacer con «" + path + "». No se ha cambiado nada.");
        }
        const bool theirs = choice->second == "theirs";
        const std::string stage = theirs ? ":3:" : ":2:";
        GitResult<std::string> step = std::string();
        if (git_ok(id, folder, {"cat-file", "-e", stage + path})) {
            step = run_git(id, folder, {"checkout", theirs ? "--theirs" : "--ours", "--", path});
            // Files the sparse patterns keep out of the folder need --sparse.
            if (step.ok()) step = run_git(id, folder, {"add", "--sparse", "--", path});
        } else {
            step = run_git(id, folder, {"rm", "-q", "--sparse", "--", path});
        }
        if (!step.ok()) {
            abort_merge(id, folder);
            return step.failure();
        }
    }

    if (!unmerged_paths(id, folder).empty()) {
        abort_merge(id, folder);
        return fail("No se han podido juntar todos los archivos. No se ha cambiado nada.");
    }
    if (merging) {
        auto committed = run_git(id, folder, {"commit", "--no-edit"});
        if (!committed.ok()) return committed.failure();
    }
    RepoStatus after = compute_status(id, folder, false);
    if (!after.published || after.ahead > 0) {
        if (auto pushed = push_head(id, folder, !after.published); !pushed.ok()) return pushed.failure();
    }
    return OpResult::success("Cambios juntados y subidos al servidor.");
}

}  // namespace nimbrel
