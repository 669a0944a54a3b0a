#include "git/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "git/history.h"
#include "git/project_lock.h"
#include "util/text.h"

extern char** environ;

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

std::mutex g_seam_mutex;
GitObserver g_observer;
std::optional<std::string> g_program_override;

bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The environment a git process gets: ours, with some variables replaced.
class ChildEnv {
public:
    ChildEnv() {
        for (char** e = environ; *e; ++e) vars_.emplace_back(*e);
    }
    void set(std::string_view key, std::string_view value) {
        std::string prefix = std::string(key) + "=";
        for (auto& v : vars_) {
            if (starts_with(v, prefix)) {
                v = prefix + std::string(value);
                return;
            }
        }
        vars_.push_back(prefix + std::string(value));
    }
    std::vector<char*> pointers() {
        std::vector<char*> p;
        p.reserve(vars_.size() + 1);
        for (auto& v : vars_) p.push_back(v.data());
        p.push_back(nullptr);
        return p;
    }

private:
    std::vector<std::string> vars_;
};

std::string strip_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Hands the auth header to git through its configuration environment, so the
// token never shows on a command line; entries already set by the user stay.
void add_auth_header(ChildEnv& env, const GitIdentity& id) {
    if (!id.auth_header) return;
    std::uint64_t n = 0;
    if (const char* c = std::getenv("GIT_CONFIG_COUNT")) n = parse_u64(c);
    std::string key = id.server_url.empty()
                          ? std::string("http.extraHeader")
                          : "http." + strip_trailing_slashes(id.server_url) + ".extraHeader";
    env.set("GIT_CONFIG_KEY_" + std::to_string(n), key);
    env.set("GIT_CONFIG_VALUE_" + std::to_string(n), *id.auth_header);
    env.set("GIT_CONFIG_COUNT", std::to_string(n + 1));
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string start_failure(int err) {
    if (err == ENOENT) return kGitNotFoundMessage;
    return std::string("No se pudo ejecutar la sincronización: ") + std::strerror(err);
}

}  // namespace

GitIdentity make_git_identity(const std::string& username, const std::string& full_name,
                              const std::string& email, const std::string& token,
                              const std::string& server_url) {
    GitIdentity id;
    id.name = is_blank(full_name) ? username : full_name;
    id.email = is_blank(email) ? username + "@nimbrel.invalid" : email;
    id.auth_header = "Authorization: Basic " + base64_encode(username + ":" + token);
    id.server_url = server_url;
    return id;
}

std::string locate_git_program(const char* env_value, const std::optional<fs::path>& executable) {
    if (env_value && regular_file_exists(env_value)) return env_value;
    if (executable && executable->has_parent_path()) {
        const fs::path dir = executable->parent_path();
        const fs::path candidates[] = {
            dir / "git" / "cmd" / "git.exe",
            dir / ".." / "Resources" / "git" / "bin" / "git",
            dir / ".." / "lib" / "Nimbrel" / "git" / "bin" / "git",
            dir / ".." / "lib" / "nimbrel" / "git" / "bin" / "git",
        };
        for (const auto& c : candidates)
            if (regular_file_exists(c)) return c.string();
    }
    return "git";
}

const std::string& find_git_program() {
    static std::once_flag once;
    static std::string program;
    std::call_once(once, [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        program = locate_git_program(std::getenv("NIMBREL_GIT"),
                                     ec ? std::nullopt : std::optional<fs::path>(exe));
    });
    return program;
}

const std::optional<std::string>& find_ca_bundle() {
    static std::once_flag once;
    static std::optional<std::string> bundle;
    std::call_once(once, [] {
        for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                              "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
            if (regular_file_exists(p)) {
                bundle = p;
                return;
            }
        }
    });
    return bundle;
}

void set_git_observer(GitObserver observer) {
    std::lock_guard lock(g_seam_mutex);
    g_observer = std::move(observer);
}

void set_git_program_override(std::optional<std::string> program) {
    std::lock_guard lock(g_seam_mutex);
    g_program_override = std::move(program);
}

Result<GitOutput> git_command(const GitIdentity& id, const std::string& folder,
                              const std::vector<std::string>& args) {
    std::string program;
    GitObserver observer;
    {
        std::lock_guard lock(g_seam_mutex);
        observer = g_observer;
        program = g_program_override ? *g_program_override : find_git_program();
    }
    if (observer) observer(folder, args);

    ChildEnv env;
    if (!std::getenv("GIT_SSL_CAINFO")) {
        if (const auto& ca = find_ca_bundle()) env.set("GIT_SSL_CAINFO", *ca);
    }
    if (const auto hist = claim_history_dir(folder)) {
        env.set("GIT_DIR", hist->string());
        env.set("GIT_WORK_TREE", folder);
    }
    env.set("GIT_TERMINAL_PROMPT", "0");
    env.set("GCM_INTERACTIVE", "never");
    env.set("LC_ALL", "C");
    // Paths we pass are file names, never patterns: ":!x", "*" or ":(icase)x"
    // stand only for themselves. git refuses that beside the other global
    // pathspec settings, so a user's own ones are turned off.
    env.set("GIT_LITERAL_PATHSPECS", "1");
    for (const char* other : {"GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}) env.set(other, "0");
    add_auth_header(env, id);

    std::vector<std::string> argv = {program,
                                     "-c", "credential.helper=",
                                     "-c", "core.quotepath=false",
                                     "-c", "user.name=" + id.name,
                                     "-c", "user.email=" + id.email};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    argp.reserve(argv.size() + 1);
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_fd(out[0]), close_fd(out[1]), close_fd(err[0]), close_fd(err[1]);
        return fail(start_failure(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // A missing folder makes the spawn itself fail with ENOENT.
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());

    pid_t pid = -1;
    auto envp = env.pointers();
    const bool search_path = program.find('/') == std::string::npos;
    int rc = search_path ? posix_spawnp(&pid, program.c_str(), &fa, nullptr, argp.data(), envp.data())
                         : posix_spawn(&pid, program.c_str(), &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_fd(out[0]);
        close_fd(err[0]);
        return fail(start_failure(rc));
    }

    // Drain both pipes together: a child blocked on a full stderr pipe would
    // otherwise never finish its stdout.
    GitOutput result;
    char buf[65536];
    while (out[0] >= 0 || err[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int& fd = fds[i].fd == out[0] ? out[0] : err[0];
            std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR) close_fd(fd);
        }
    }
    close_fd(out[0]);
    close_fd(err[0]);

    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return result;
}

std::string map_git_error(std::string_view stderr_bytes) {
    const std::string text = utf8_lossy(stderr_bytes);
    const std::string lower = to_lower(text);
    // A lock file in the way: another git run holds the repository, or one was
    // cut off. Checked first because the text quotes a path, which may hold
    // any of the words below.
    if (contains(lower, ".lock': file exists") ||
        (contains(lower, "could not lock config file") && contains(lower, "file exists")))
        return kProjectBusyMessage;
    if (contains(lower, "authentication failed") || contains(lower, " 401") || contains(lower, " 403"))
        return "El servidor ha rechazado el acceso.";
    if (contains(lower, "could not resolve host") || contains(lower, "failed to connect") ||
        contains(lower, "couldn't connect") || contains(lower, "timed out"))
        return "Sin conexión con el servidor.";
    if (contains(lower, "repository") && contains(lower, "not found"))
        return "El proyecto no existe en el servidor o no tienes acceso.";

    std::string line;
    for_each_line(text, [&](std::string_view raw) {
        line = trim(raw);
        return line.empty();
    });
    if (line.empty()) return "La operación no se pudo completar: error desconocido";
    std::string_view v = line;
    while (starts_with(v, "fatal:")) v.remove_prefix(6);
    while (starts_with(v, "error:")) v.remove_prefix(6);
    return "La operación no se pudo completar: " + trim(v);
}

Result<std::string> run_git(const GitIdentity& id, const std::string& folder,
                            const std::vector<std::string>& args) {
    auto r = git_command(id, folder, args);
    if (!r.ok()) return r.failure();
    if (r->status == 0) return utf8_lossy(r->out);
    return fail(map_git_error(r->err));
}

bool git_ok(const GitIdentity& id, const std::string& folder, const std::vector<std::string>& args) {
    auto r = git_command(id, folder, args);
    return r.ok() && r->status == 0;
}

std::string head_commit(const GitIdentity& id, const std::string& folder) {
    auto r = run_git(id, folder, {"rev-parse", "HEAD"});
    return r.ok() ? trim(r.value()) : std::string();
}

}  // namespace nimbrel
