#pragma once
// Pieces of the reliability tests: a program run in the background in a
// session of its own (so a test can cut it off with everything it started, or
// signal its process group the way a terminal does), and waiting for a file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/git_fixture.h"
#include "support/temp_env.h"

extern char** environ;

namespace nimbrel::test {

// The processes of session `session` that still run (zombies have ended),
// as their stat lines up to the name.
inline std::vector<std::string> running_in_session(pid_t session) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(entry.path() / "stat");
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        // After the name: state, parent, group, session.
        char state = 0;
        long parent = 0, pgrp = 0, sid = 0;
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld %ld %ld", &state, &parent, &pgrp, &sid) != 4) continue;
        if (sid == session && state != 'Z') found.push_back(stat.substr(0, name_end + 1));
    }
    return found;
}

// The pids of running_in_session.
inline std::vector<pid_t> in_session(pid_t session) {
    std::vector<pid_t> pids;
    for (const auto& line : running_in_session(session)) pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

// A program started without waiting, leader of its own session and process
// group (git runs in groups of its own inside that session); its output goes
// to files in a folder of its own. Ended (the whole session) when the object
// goes away, and its folder removed.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& extra_env = {},
                               const fs::path& cwd = {}) {
        dir_ = make_temp_dir("nimbrel-bg");
        out_ = dir_ / "out";
        err_ = dir_ / "err";
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : extra_env) env[k] = v;
        std::vector<std::string> env_strings, args = argv;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp, argp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : args) argp.push_back(s.data());
        argp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        const int rc = posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            remove_dir();
            throw std::runtime_error("cannot start " + argv[0]);
        }
        group_ = pid_;
    }
    ~BackgroundProcess() {
        kill_group();
        remove_dir();
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // SIGKILL to every process of the session, the program's group and the
    // groups its git runs are in, then reaps the leader.
    void kill_group() {
        if (group_ <= 0) return;
        // Until none is left: one may start another before it is killed.
        for (int round = 0; round < 50; ++round) {
            const auto left = in_session(group_);
            if (left.empty()) break;
            for (pid_t pid : left) kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        group_ = -1;
        reap(0);
    }
    // SIGKILL to the leader alone, as a task manager kills a program by its
    // pid, then reaps it; what it started is left to itself.
    void kill_leader() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        reap(0);
    }
    // The process group, and the session: the leader's pid.
    pid_t group() const { return group_; }
    // Waits for the leader to end; its exit status (128+signal when killed).
    int wait() {
        reap(0);
        return status_;
    }
    // True once the leader has ended (without waiting).
    bool ended() {
        reap(WNOHANG);
        return pid_ <= 0;
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    void remove_dir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void reap(int flags) {
        if (pid_ <= 0) return;
        int st = 0;
        pid_t r;
        while ((r = waitpid(pid_, &st, flags)) < 0 && errno == EINTR) {
        }
        if (r != pid_) return;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
        pid_ = -1;
    }

    pid_t pid_ = -1;
    pid_t group_ = -1;
    int status_ = -1;
    fs::path dir_, out_, err_;
};

// `n` bytes that do not compress, so that git's pack of them is as large.
inline std::string incompressible(std::size_t n) {
    std::mt19937 random(25);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Waits, generously, for `path` to appear; false when `process` ends first or
// the time is up.
inline bool wait_for_file(const fs::path& path, BackgroundProcess* process = nullptr,
                          std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(path)) return true;
        if (process && process->ended()) return fs::exists(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace nimbrel::test
