/*
 * Test fixtures that give each test its own files and environment. TempEnv makes a temporary root
 * with home, data and tmp folders and points the user-folder variables at it; its destructor
 * restores the former values and deletes the tree. ScopedEnv does the same for a single variable.
 * run_process spawns a program without a shell, feeding it stdin and capturing stdout and stderr
 * through pipes.
 */
#include "temp_env.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nimbrel::test {

fs::path make_temp_dir(const std::string& prefix) {
    const char* base = std::getenv("NIMBREL_TEST_TMP");
    // NIMBREL_TEST_TMP replaces /tmp as the base when it is set and non-empty. mkdtemp replaces
    // the six X's, so "/tmp/nimbrel-test-XXXXXX" becomes a new, unique directory.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes into its argument, so the template is copied into a writable, NUL-terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(buf.data());
}

TempEnv::TempEnv() : root_(make_temp_dir()) {
    fs::create_directories(home());
    fs::create_directories(data_home());
    fs::create_directories(tmp());
    // APPDATA and LOCALAPPDATA point under root_, but no directories are created for them here.
    const std::map<std::string, std::string> vars = {
        {"HOME", home().string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"APPDATA", (root_ / "appdata").string()},
        {"LOCALAPPDATA", (root_ / "localappdata").string()},
        {"TMPDIR", tmp().string()},
    };
    for (const auto& [k, v] : vars) {
        const char* old = std::getenv(k.c_str());
        // The earlier value, or the fact that there was none, is saved before it is overwritten,
        // so the destructor can restore it or unset the variable.
        saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        setenv(k.c_str(), v.c_str(), 1);
    }
}

TempEnv::~TempEnv() {
    for (const auto& [k, v] : saved_) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
    }
    std::error_code ec;
    // Errors go to ec so the destructor never throws. Owner read, write and search rights are
    // added back on the root itself, which remove_all needs in order to list and delete its
    // entries.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // old_ stays empty when the variable was unset, and the destructor then unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void write_file(const fs::path& p, const std::string& content) {
    // Missing parent folders are created; the file is truncated and written as raw bytes.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& extra_env, const fs::path& cwd) {
    // Ignoring SIGPIPE makes a write to a child that closed stdin fail with an error, which closes
    // in_fd below. The setting is process-wide and stays after this call returns.
    std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // When cwd is given, the child changes into it before exec; addchdir_np is a glibc extension.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    // The child gets this process's environment, with extra_env entries added or replacing
    // same-named ones. Entries without '=' are dropped, and the result is sorted by name.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv is copied because posix_spawnp takes non-const char pointers; args[0] is searched on
    // PATH when it contains no slash.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    // A spawn failure is not thrown. It comes back as status 127, a shell's "command not found"
    // code, with the error text in err.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        result.status = 127;
        result.err = std::strerror(rc);
        return result;
    }
    // Feed stdin and drain both outputs together so no pipe fills up.
    std::size_t written = 0;
    int in_fd = in[1];
    // Empty input closes stdin at once, so the child sees end of file straight away.
    if (input.empty()) { close(in_fd); in_fd = -1; }
    bool out_open = true, err_open = true;
    char buf[65536];
    // The loop runs until both outputs reach EOF and the input is either fully written or
    // abandoned.
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A failed write, for example after the child closed its stdin, drops the rest of
                // the input instead of retrying.
                if (w < 0 || written == input.size()) { close(in_fd); in_fd = -1; }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            // End of file, or a hang-up that reports revents and then reads 0, or a read error
            // stops polling that stream.
            if (r <= 0) {
                if (fds[i].fd == out[0]) out_open = false; else err_open = false;
            } else {
                (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // For example, exit code 3 gives 3, and death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result;
}

}  // namespace nimbrel::test
