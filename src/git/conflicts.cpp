#include "git/conflicts.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "git/history.h"
#include "git/operations.h"
#include "git/project_lock.h"
#include "git/sparse.h"
#include "util/os_error.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

bool valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

void abort_merge(const GitIdentity& id, const std::string& folder) {
    (void)git_ok(id, folder, {"merge", "--abort"});
}

// One index entry: a path at a stage ('0' merged, '1' base, '2' ours, '3'
// theirs), and what is recorded there.
using IndexKey = std::pair<std::string, char>;
struct IndexEntry {
    std::string mode;
    std::string object;
    bool operator==(const IndexEntry&) const = default;
};
using IndexListing = std::map<IndexKey, IndexEntry>;

// Every entry of the index, unmerged stages included. Records read
// "<mode> <object> <stage>\t<path>", NUL-ended, the path as it is.
Result<IndexListing> list_index(const GitIdentity& id, const std::string& folder) {
    auto out = git_command(id, folder, {"ls-files", "--stage", "-z"});
    if (!out.ok()) return out.failure();
    if (out->status != 0) return fail(map_git_failure(folder, out->err));
    IndexListing listing;
    for (const std::string& record : split_nul(out->out)) {
        const auto tab = record.find('\t');
        const auto space = record.find(' ');
        if (tab == std::string::npos || space == std::string::npos || tab < space + 4 || record[tab - 2] != ' ')
            return fail("La operación no se pudo completar: no se entiende la lista de archivos de git.");
        listing[{record.substr(tab + 1), record[tab - 1]}] =
            IndexEntry{record.substr(0, space), record.substr(space + 1, tab - space - 3)};
    }
    return listing;
}

// Paths with unmerged entries, each once, in index order.
std::vector<std::string> unmerged_in(const IndexListing& listing) {
    std::vector<std::string> paths;
    for (const auto& [key, entry] : listing)
        if (key.second != '0' && (paths.empty() || paths.back() != key.first)) paths.push_back(key.first);
    return paths;
}

// Runs git with `head` followed by `items` (each after `before_each` when
// given), a bounded number of items a run so no command line grows too long.
Status run_git_batched(const GitIdentity& id, const std::string& folder, const std::vector<std::string>& head,
                       const std::vector<std::string>& items, const char* before_each = nullptr) {
    constexpr std::size_t kBatch = 200;
    for (std::size_t start = 0; start < items.size(); start += kBatch) {
        std::vector<std::string> args = head;
        for (std::size_t i = start; i < std::min(items.size(), start + kBatch); ++i) {
            if (before_each) args.emplace_back(before_each);
            args.push_back(items[i]);
        }
        if (auto ran = run_git(id, folder, args); !ran.ok()) return ran.failure();
    }
    return {};
}

// Takes a file that the chosen side deleted out of the working copy the way
// git would: the entry itself, never what a link on the way points at, then
// the folders it leaves empty.
Status remove_from_folder(const std::string& folder, const std::string& path) {
    const std::string failure = "No se pudo quitar «" + path + "» de la carpeta del proyecto";
    const fs::path root(folder);
    const fs::path relative(path);
    if (path.empty() || relative.is_absolute()) return fail(failure + ".");
    std::error_code ec;
    for (const auto& part : relative)
        if (part.empty() || part == "." || part == "..") return fail(failure + ".");
    // A link or a file where a folder should be: the file is not in the copy.
    for (fs::path dir = relative.parent_path(); !dir.empty(); dir = dir.parent_path())
        if (!fs::is_directory(fs::symlink_status(root / dir, ec))) return {};
    const fs::path at = root / relative;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (!fs::exists(status)) return {};
    if (fs::is_directory(status)) return fail(failure + ": hay una carpeta con ese nombre.");
    if (!fs::remove(at, ec)) return fail(failure + ": " + os_error_words(ec) + ".");
    for (fs::path dir = relative.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (!fs::is_empty(root / dir, ec) || ec) break;
        fs::remove(root / dir, ec);
    }
    return {};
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
    if (tree->status < 0 || tree->status > 1) return fail(map_git_failure(folder, tree->err));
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
    auto merged = list_index(id, folder);
    if (!merged) {
        abort_merge(id, folder);
        return merged.failure();
    }
    const std::vector<std::string> paths = unmerged_in(*merged);
    if (merge->status != 0 && paths.empty()) {
        // git refused to merge at all; nothing was settled, so nothing may be pushed.
        abort_merge(id, folder);
        return fail(map_git_failure(folder, merge->err));
    }

    // Each colliding file is settled by its index stage. git only ever gets
    // its name where it looks the name up in the index as it is, so no file
    // name can act as a pattern that reaches other files.
    IndexListing expected;
    for (const auto& [key, entry] : *merged)
        if (key.second == '0') expected.emplace(key, entry);
    std::vector<std::string> mine, theirs, dropped, entries;
    for (const auto& path : paths) {
        auto choice = choices.find(path);
        if (choice == choices.end()) {
            abort_merge(id, folder);
            return fail("Falta elegir qué hacer con «" + path + "». No se ha cambiado nada.");
        }
        const char stage = choice->second == "theirs" ? '3' : '2';
        auto side = merged->find({path, stage});
        if (side == merged->end()) {
            dropped.push_back(path);  // the chosen side deleted the file
            continue;
        }
        (stage == '3' ? theirs : mine).push_back(path);
        entries.push_back(side->second.mode + "," + side->second.object + "," + path);
        expected.emplace(IndexKey{path, '0'}, side->second);
    }

    // The working copy first, then the index, so that an undo at any step
    // finds the two agreeing and puts back what the merge changed.
    Status settled = run_git_batched(id, folder, {"checkout-index", "--stage=2", "-f", "--"}, mine);
    if (settled.ok()) settled = run_git_batched(id, folder, {"checkout-index", "--stage=3", "-f", "--"}, theirs);
    for (const auto& path : dropped)
        if (settled.ok()) settled = remove_from_folder(folder, path);
    if (settled.ok()) settled = run_git_batched(id, folder, {"update-index"}, entries, "--cacheinfo");
    if (settled.ok()) settled = run_git_batched(id, folder, {"update-index", "--force-remove", "--"}, dropped);
    // Entries staged from the stages carry no file times yet; without them an
    // undo takes the files for edited by hand and refuses to touch them.
    if (settled.ok()) (void)git_ok(id, folder, {"update-index", "-q", "--refresh"});
    if (!settled.ok()) {
        abort_merge(id, folder);
        return settled.failure();
    }

    // What is committed must be exactly what the merge brought plus the
    // chosen side of each settled file, so against the first parent nothing
    // else differs. Anything else is undone, whatever caused it.
    auto now = list_index(id, folder);
    if (!now || !unmerged_in(*now).empty()) {
        abort_merge(id, folder);
        return fail("No se han podido juntar todos los archivos. No se ha cambiado nada.");
    }
    if (*now != expected) {
        abort_merge(id, folder);
        return fail(kUnexpectedChangeMessage);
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
