/*
 * Brings a project's history from the server into a history directory kept apart from the working
 * folder. It does this either by cloning into a new folder or by relinking a folder that already
 * holds files, and it clears history directories that no longer match their folder. Both routes
 * first wipe the history directory and create its root, then clone with --no-checkout into that
 * separate directory. They set the sparse patterns before any file is written, so the first
 * checkout is already sparse.
 */
#include "git/clone.h"

#include <unistd.h>

#include <system_error>

#include "git/history.h"
#include "git/sparse.h"
#include "util/os_error.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHistoryFailure = "No se pudo preparar el historial: ";

// A missing path is not an error for std::filesystem::remove_all; only a real failure yields a
// message, prefixed with `failure`.
Status remove_all(const fs::path& path, const char* failure) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return fail(std::string(failure) + os_error_words(error));
    return {};
}

Status prepare_history(const fs::path& history) {
    if (auto removed = remove_all(history, kHistoryFailure); !removed) return removed;
    if (auto made = ensure_dir(history_root()); !made) return fail(kHistoryFailure + made.error());
    return {};
}

// History counts as stale only when it exists and the folder has no .git entry of its own. It is
// then kept only if the folder's origin URL, trimmed, equals clone_url and the folder still holds
// files. An unreadable origin counts as stale, and an existence check that errors counts as
// absent.
bool stale_history(const GitIdentity& identity, const std::string& folder, const std::string& clone_url) {
    const fs::path history = history_dir(folder);
    std::error_code error;
    if (!fs::exists(history, error)) return false;
    if (fs::exists(fs::path(folder) / ".git", error)) return false;
    auto origin = run_git(identity, folder, {"config", "--get", "remote.origin.url"});
    return !origin || trim(*origin) != clone_url || !folder_has_files(folder);
}

}  // namespace

bool folder_has_files(const fs::path& folder) {
    std::error_code error;
    // When existence cannot be decided, the listing below settles it. A folder that cannot be
    // listed counts as holding files.
    if (!fs::exists(folder, error) && !error) return false;
    fs::directory_iterator entries(folder, error);
    if (error) return true;
    return entries != fs::directory_iterator();
}

Status clone_clear_stale_history(const GitIdentity& identity, const std::string& folder,
                                 const std::string& clone_url) {
    if (!stale_history(identity, folder, clone_url)) return {};
    return remove_all(history_dir(folder), kHistoryFailure);
}

Status clone_project(const GitIdentity& identity, const fs::path& parent, const std::string& folder,
                     const std::string& clone_url) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return fail("No se pudo crear la carpeta: " + os_error_words(error));
    const fs::path history = history_dir(folder);
    if (auto ready = prepare_history(history); !ready) return ready;
    auto cloned = run_git(identity, parent.string(),
                          {"clone", "--no-checkout", "--separate-git-dir=" + history.string(), "--", clone_url, folder});
    if (!cloned) return cloned.failure();
    // The .git entry that clone wrote into the folder is removed, and a failure to remove it is
    // ignored.
    fs::remove(fs::path(folder) / ".git", error);
    if (auto sparse = git_sparse_set(identity, folder); !sparse) return sparse;
    // After a no-checkout clone, HEAD names the server's default branch, so checking it out gives
    // that branch.
    auto branch = run_git(identity, folder, {"symbolic-ref", "--short", "HEAD"});
    if (!branch) return branch.failure();
    if (auto checkout = run_git(identity, folder, {"checkout", "--quiet", trim(*branch)}); !checkout)
        return checkout.failure();
    return apply_sparse_checkout(identity, folder);
}

Status relink_project(const GitIdentity& identity, const fs::path& parent, const std::string& folder,
                      const std::string& clone_url) {
    const fs::path history = history_dir(folder);
    if (auto ready = prepare_history(history); !ready) return ready;
    // The target folder already holds files, so the clone goes into a scratch folder named with
    // the process id. The scratch folder is deleted right after, whether the clone worked or not,
    // and only the history in the separate directory is kept.
    const fs::path scratch = parent / (".nimbrel-enlazar-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(scratch, error);
    auto cloned = run_git(identity, parent.string(),
                          {"clone", "--no-checkout", "--separate-git-dir=" + history.string(), "--", clone_url,
                           scratch.string()});
    fs::remove_all(scratch, error);
    if (!cloned) return cloned.failure();
    if (auto sparse = git_sparse_set(identity, folder); !sparse) return sparse;
    // A mixed reset fills the index from HEAD without touching any file, so the folder's
    // differences show as changes.
    if (auto reset = run_git(identity, folder, {"reset", "--quiet", "--mixed", "HEAD"}); !reset) return reset.failure();
    (void)git_ok(identity, folder, {"sparse-checkout", "reapply"});
    return apply_sparse_checkout(identity, folder);
}

}  // namespace nimbrel
