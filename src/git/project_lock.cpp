#include "git/project_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "git/history.h"
#include "git/refs.h"
#include "util/text.h"
#include "util/test_knobs.h"

namespace nimbrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// git's file naming the stash of uncommitted edits that a merge with
// --autostash put aside; git removes it once the edits are back.
constexpr const char* kAutostashFile = "MERGE_AUTOSTASH";
// Ours: the stash entry of an interrupted merge that still has to go back
// into the working copy. Written before MERGE_AUTOSTASH is removed, removed
// once the edits are back, so a run killed in between finishes the job later.
constexpr const char* kRestoreMarker = "nimbrel-autostash";

// Lock files that git creates next to what it is about to replace, directly in
// the git directory or below it (plus every *.lock under refs/).
constexpr const char* kLockFiles[] = {
    "index.lock",      "HEAD.lock",          "ORIG_HEAD.lock",   "AUTO_MERGE.lock",
    "config.lock",     "config.worktree.lock", "packed-refs.lock", "shallow.lock",
    "info/sparse-checkout.lock",
};

std::chrono::milliseconds lock_wait() {
    // Test builds may shorten the wait so that a refused run answers quickly.
    if (auto ms = test_knob_number("NIMBREL_LOCK_WAIT_MS")) return std::chrono::milliseconds(*ms);
    return std::chrono::seconds(30);
}

// Holders of project locks in this process, by lock file path. The flock
// belongs to the open file description, so a second open in this process
// would wait for itself: a thread that already holds the lock only counts up.
struct Holder {
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};
std::mutex g_mutex;
std::condition_variable g_released;
std::map<std::string, Holder> g_holders;

// True when the calling thread took the lock now (false: it held it already).
Result<bool> acquire(const std::string& key, Clock::time_point deadline) {
    std::unique_lock lock(g_mutex);
    const auto me = std::this_thread::get_id();
    if (auto it = g_holders.find(key); it != g_holders.end() && it->second.owner == me) {
        ++it->second.depth;
        return false;
    }
    if (!g_released.wait_until(lock, deadline, [&] { return g_holders.count(key) == 0; }))
        return fail(kProjectBusyMessage);
    g_holders[key] = Holder{me, 1, -1};
    lock.unlock();

    // Without a lock file (an unwritable data directory) the run goes on
    // unguarded rather than not at all.
    int fd = open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || Clock::now() >= deadline) {
            close(fd);
            std::lock_guard again(g_mutex);
            g_holders.erase(key);
            g_released.notify_all();
            return fail(kProjectBusyMessage);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard again(g_mutex);
    g_holders[key].fd = fd;
    return true;
}

void release_key(const std::string& key) {
    std::lock_guard lock(g_mutex);
    auto it = g_holders.find(key);
    if (it == g_holders.end() || --it->second.depth > 0) return;
    if (it->second.fd >= 0) close(it->second.fd);  // closing drops the flock
    g_holders.erase(it);
    g_released.notify_all();
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileId& o) const { return std::tie(dev, ino) < std::tie(o.dev, o.ino); }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<FileId> file_id(const fs::path& p, bool follow = true) {
    struct stat st {};
    if ((follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st)) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::vector<fs::path> lock_files_in(const fs::path& git_dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const char* name : kLockFiles) {
        const fs::path p = git_dir / name;
        if (fs::is_regular_file(fs::symlink_status(p, ec))) found.push_back(p);
    }
    const fs::path refs = git_dir / "refs";
    for (auto it = fs::recursive_directory_iterator(refs, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && ends_with(it->path().filename().string(), ".lock"))
            found.push_back(it->path());
    }
    return found;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// What the live processes of this user do with a git directory, as far as
// /proc shows them. Processes of other users cannot be looked into; they
// cannot create files in the user's data directory either.
struct ProcessScan {
    bool inspected = false;     // /proc could be read at all
    bool git_at_work = false;   // a live process works on the repository
    std::set<FileId> open;      // files any live process has open
};

ProcessScan scan_processes(const fs::path& git_dir, const std::string& folder) {
    ProcessScan scan;
    const auto git_dir_id = file_id(git_dir);
    std::error_code ec;
    const fs::path in_folder_git = fs::path(folder) / ".git";
    const bool git_dir_in_folder = git_dir_id && file_id(in_folder_git) == git_dir_id;
    const fs::path folder_real = fs::weakly_canonical(folder, ec);

    DIR* proc = opendir("/proc");
    if (!proc) return scan;
    scan.inspected = access("/proc/self/fd", R_OK | X_OK) == 0;
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path base = fs::path("/proc") / pid;

        DIR* fds = opendir((base / "fd").c_str());
        if (fds) {
            while (dirent* f = readdir(fds)) {
                if (f->d_name[0] == '.') continue;
                if (auto id = file_id(base / "fd" / f->d_name)) scan.open.insert(*id);
            }
            closedir(fds);
        }
        if (pid == self || !git_dir_id) continue;

        // Every git process the programs start carries GIT_DIR, and git hands
        // it on to the helpers it starts.
        const std::string env = read_whole_file(base / "environ").value_or("");
        for (const std::string& var : split_nul(env)) {
            if (!starts_with(var, "GIT_DIR=")) continue;
            fs::path dir = var.substr(8);
            if (dir.is_relative()) dir = fs::read_symlink(base / "cwd", ec) / dir;
            if (file_id(dir) == git_dir_id) scan.git_at_work = true;
        }
        // git run inside a folder that still holds its own `.git`.
        if (git_dir_in_folder && starts_with(read_whole_file(base / "comm").value_or(""), "git")) {
            const fs::path cwd = fs::read_symlink(base / "cwd", ec);
            if (!ec && is_within(cwd, folder_real)) scan.git_at_work = true;
        }
    }
    closedir(proc);
    return scan;
}

std::vector<std::string> stash_ids(const GitIdentity& id, const std::string& folder) {
    std::vector<std::string> ids;
    auto out = git_command(id, folder, {"stash", "list", "--format=%H"});
    if (!out.ok() || out->status != 0) return ids;
    for_each_line(out->out, [&](std::string_view line) {
        if (!is_blank(line)) ids.push_back(trim(line));
    });
    return ids;
}

std::optional<std::size_t> stash_index(const GitIdentity& id, const std::string& folder, const std::string& commit) {
    const auto ids = stash_ids(id, folder);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == commit) return i;
    return std::nullopt;
}

std::string rev(const GitIdentity& id, const std::string& folder, const std::string& spec) {
    auto out = git_command(id, folder, {"rev-parse", "--verify", "--quiet", spec});
    if (!out.ok() || out->status != 0) return {};
    return trim(out->out);
}

bool pop_stash(const GitIdentity& id, const std::string& folder, const std::string& commit) {
    const auto index = stash_index(id, folder, commit);
    if (!index) return false;
    return git_ok(id, folder, {"stash", "pop", "--quiet", "stash@{" + std::to_string(*index) + "}"});
}

// Paths where commit `from` differs from `other` (a commit, or the working
// copy when empty); the empty path stands for "unknown".
std::set<std::string> differing(const GitIdentity& id, const std::string& folder, const std::string& from,
                                const std::string& other) {
    std::vector<std::string> args = {"diff", "--name-only", "-z", "--no-renames", from};
    if (!other.empty()) args.push_back(other);
    args.push_back("--");
    auto out = git_command(id, folder, args);
    std::set<std::string> paths;
    if (!out.ok() || out->status != 0) {
        paths.insert("");
        return paths;
    }
    for (auto& p : split_nul(out->out)) paths.insert(std::move(p));
    return paths;
}

// The tracked files an interrupted run left changed were put aside in stash
// entry `aside`. When every one of them now holds exactly what the working
// copy holds again, or what the server's branch holds (the interrupted
// merge's own output), the entry keeps nothing of the user's and is dropped.
void drop_if_nothing_of_the_users(const GitIdentity& id, const std::string& folder, const std::string& aside) {
    const std::string base = rev(id, folder, aside + "^1");
    if (base.empty()) return;
    std::set<std::string> unexplained = differing(id, folder, base, aside);
    std::vector<std::string> candidates = {""};
    for (const std::string& ref : {std::string("@{u}"), "origin/" + default_branch(id, folder)})
        if (auto c = rev(id, folder, ref + "^{commit}"); !c.empty()) candidates.push_back(c);
    for (const std::string& other : candidates) {
        if (unexplained.empty()) break;
        const auto d = differing(id, folder, aside, other);
        std::set<std::string> still;
        for (const auto& p : unexplained)
            if (d.count(p) || d.count("")) still.insert(p);
        unexplained = std::move(still);
    }
    if (!unexplained.empty()) return;
    if (auto index = stash_index(id, folder, aside))
        (void)git_ok(id, folder, {"stash", "drop", "--quiet", "stash@{" + std::to_string(*index) + "}"});
}

// Puts the edits of stash entry `edits` (made on its first parent) back into
// the working copy, the way the interrupted merge would have at its end.
// False when they could not go back yet; they then stay in the stash list.
bool restore_edits(const GitIdentity& id, const std::string& folder, const std::string& edits) {
    if (!stash_index(id, folder, edits)) return true;  // gone from the list: nothing to restore
    const std::string made_on = rev(id, folder, edits + "^1");

    // What the interrupted run wrote over tracked files goes aside first, so
    // the edits land on a clean copy of HEAD and nothing is thrown away.
    (void)git_ok(id, folder, {"update-index", "-q", "--refresh"});
    std::string aside;
    if (!git_ok(id, folder, {"diff-index", "--quiet", "HEAD", "--"})) {
        const std::string before = rev(id, folder, "refs/stash");
        if (!git_ok(id, folder, {"stash", "push", "--quiet", "-m", "Nimbrel: archivos de una operación interrumpida"}))
            return false;
        aside = rev(id, folder, "refs/stash");
        if (aside == before) aside.clear();
    }

    bool back = pop_stash(id, folder, edits);
    if (!back && !made_on.empty() && head_commit(id, folder) != made_on) {
        // The merge had already moved HEAD and the edits collide with what it
        // brought: go back to where they were made, as a merge whose edits do
        // not fit is undone.
        (void)git_ok(id, folder, {"reset", "--quiet", "--hard", "HEAD"});
        if (git_ok(id, folder, {"reset", "--quiet", "--hard", made_on})) back = pop_stash(id, folder, edits);
    }
    if (!back) {
        // Leave the working copy as it was found; the marker asks again next time.
        (void)git_ok(id, folder, {"reset", "--quiet", "--hard", "HEAD"});
        if (!aside.empty()) (void)pop_stash(id, folder, aside);
        return false;
    }
    if (!aside.empty()) drop_if_nothing_of_the_users(id, folder, aside);
    return true;
}

void recover_autostash(const GitIdentity& id, const std::string& folder, const fs::path& git_dir) {
    std::error_code ec;
    const fs::path autostash = git_dir / kAutostashFile;
    const fs::path marker = git_dir / kRestoreMarker;
    // An interrupted real merge: git's own abort puts the edits back.
    if (fs::exists(autostash, ec) && merge_in_progress(folder)) (void)git_ok(id, folder, {"merge", "--abort"});
    if (fs::exists(autostash, ec)) {
        const std::string stash = trim(read_whole_file(autostash).value_or(""));
        const std::string commit = stash.empty() ? std::string() : rev(id, folder, stash + "^{commit}");
        if (!commit.empty()) {
            // Into the stash list first: a later autostash would overwrite the file.
            if (!stash_index(id, folder, commit) &&
                !git_ok(id, folder, {"stash", "store", "-m", "Nimbrel: cambios sin guardar de una operación interrumpida",
                                     commit}))
                return;
            if (!fs::exists(marker, ec) && !write_file_atomically(marker, commit).ok()) return;
        }
        fs::remove(autostash, ec);
    }
    if (auto pending = read_whole_file(marker); pending && restore_edits(id, folder, trim(*pending)))
        fs::remove(marker, ec);
}

}  // namespace

ProjectLock::ProjectLock(ProjectLock&& other) noexcept : key_(std::exchange(other.key_, {})) {}

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, {});
    }
    return *this;
}

ProjectLock::~ProjectLock() { release(); }

void ProjectLock::release() {
    if (key_.empty()) return;
    release_key(key_);
    key_.clear();
}

fs::path project_lock_path(const std::string& folder) {
    return history_root() / (history_dir_name(folder) + ".lock");
}

fs::path project_git_dir(const std::string& folder) {
    std::error_code ec;
    const fs::path hist = history_dir(folder);
    if (fs::is_directory(hist, ec)) return hist;
    const fs::path dot_git = fs::path(folder) / ".git";
    if (fs::is_directory(dot_git, ec)) return dot_git;
    return {};
}

Recovery clear_interrupted_runs(const GitIdentity& id, const std::string& folder) {
    Recovery recovery;
    const fs::path git_dir = project_git_dir(folder);
    if (git_dir.empty()) return recovery;
    std::error_code ec;
    const auto locks = lock_files_in(git_dir);
    const bool autostash = fs::exists(git_dir / kAutostashFile, ec) || fs::exists(git_dir / kRestoreMarker, ec);
    if (locks.empty() && !autostash) return recovery;

    const ProcessScan scan = scan_processes(git_dir, folder);

    if (!scan.inspected) return recovery;  // no evidence either way: touch nothing
    if (scan.git_at_work) {
        recovery.busy = true;
        return recovery;
    }
    for (const fs::path& lock : locks) {
        const auto lock_id = file_id(lock, false);
        if (!lock_id || scan.open.count(*lock_id)) continue;
        if (fs::remove(lock, ec)) recovery.removed.push_back(lock);
    }
    if (autostash) recover_autostash(id, folder, git_dir);
    return recovery;
}

Result<ProjectLock> lock_project(const GitIdentity& id, const std::string& folder) {
    // Moved or deleted: no operation has anything to work on.
    std::error_code missing;
    if (!fs::is_directory(folder, missing)) return fail(project_missing_message(folder));
    const auto deadline = Clock::now() + lock_wait();
    (void)ensure_dir(history_root());
    const std::string key = project_lock_path(folder).string();
    auto first = acquire(key, deadline);
    if (!first.ok()) return first.failure();
    ProjectLock lock(key);
    if (!first.value()) return lock;

    while (clear_interrupted_runs(id, folder).busy) {
        if (Clock::now() >= deadline) {
            // Edits put aside by a merge that has not finished must not be
            // overwritten by this run's own merge.
            const fs::path git_dir = project_git_dir(folder);
            std::error_code ec;
            if (fs::exists(git_dir / kAutostashFile, ec)) return fail(kProjectBusyMessage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lock;
}

}  // namespace nimbrel
