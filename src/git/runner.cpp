#include "git/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "git/history.h"
#include "git/stall_watch.h"
#include "util/os_error.h"
#include "util/program_file.h"
#include "util/text.h"
#include "util/test_knobs.h"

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
    ChildEnv() : vars_(child_environment()) {}
    // The value of `key`, empty when it is not set.
    std::string_view get(std::string_view key) const {
        const std::size_t i = find(key);
        return i < vars_.size() ? std::string_view(vars_[i]).substr(key.size() + 1) : std::string_view();
    }
    void set(std::string_view key, std::string_view value) {
        std::string entry = std::string(key) + "=" + std::string(value);
        const std::size_t i = find(key);
        if (i < vars_.size()) vars_[i] = std::move(entry);
        else vars_.push_back(std::move(entry));
    }
    std::vector<char*> pointers() { return environment_pointers(vars_); }

private:
    std::size_t find(std::string_view key) const {
        for (std::size_t i = 0; i < vars_.size(); ++i)
            if (starts_with(vars_[i], key) && vars_[i].size() > key.size() && vars_[i][key.size()] == '=') return i;
        return vars_.size();
    }
    std::vector<std::string> vars_;
};

std::string strip_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Appends one entry to git's configuration environment, after those already
// there: the user's own entries stay, and ours win over git's files.
void add_config(ChildEnv& env, const std::string& key, const std::string& value) {
    const std::uint64_t n = parse_u64(env.get("GIT_CONFIG_COUNT"));
    env.set("GIT_CONFIG_KEY_" + std::to_string(n), key);
    env.set("GIT_CONFIG_VALUE_" + std::to_string(n), value);
    env.set("GIT_CONFIG_COUNT", std::to_string(n + 1));
}

// A transfer during which the server sends nothing for this many seconds is
// given up, so a server or proxy that stops sending cannot hold an operation
// (and the project's lock) for ever. A server that sends only keepalives is
// working, and is waited for (see StallWatch).
struct TransferFloor {
    std::uint64_t bytes_per_second = 1000;  // curl's limit, where the tree cannot be watched
    std::uint64_t seconds = 60;
};

TransferFloor transfer_floor() {
    TransferFloor floor;
    // Test builds may shorten it so that a stalled server answers in seconds.
    if (auto v = test_knob_number("NIMBREL_GIT_LOW_SPEED_TIME")) floor.seconds = *v;
    return floor;
}

// Where the system cannot show the tree's traffic, curl's limit stands in for
// the watch, keepalives or not.
void add_transfer_floor(ChildEnv& env) {
    if (stall_watch_available()) return;
    const TransferFloor floor = transfer_floor();
    add_config(env, "http.lowSpeedLimit", std::to_string(floor.bytes_per_second));
    add_config(env, "http.lowSpeedTime", std::to_string(floor.seconds));
}

// The token travels in the configuration environment, never on a command line.
void add_auth_header(ChildEnv& env, const GitIdentity& id) {
    if (!id.auth_header) return;
    add_config(env,
               id.server_url.empty() ? std::string("http.extraHeader")
                                     : "http." + strip_trailing_slashes(id.server_url) + ".extraHeader",
               *id.auth_header);
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string start_failure(int err) {
    if (err == ENOENT) return kGitNotFoundMessage;
    return "No se pudo ejecutar la sincronización: " + os_error_words(err);
}

// Why git could not start in `folder`: a folder that is not there, or one the
// user may not enter, is the project's trouble, not git's.
std::string folder_failure(const std::string& folder, int err) {
    if (err == ENOENT || err == ENOTDIR) return project_missing_message(folder);
    if (err == EACCES || err == EPERM) return "No se puede entrar en la carpeta del proyecto " + folder + ".";
    return start_failure(err);
}

// Moves a descriptor the child is to duplicate out of the standard slots, so
// that putting one in place cannot overwrite another before it is used.
int above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// What the child needs to become git. Every descriptor is above 2 and closes
// on exec.
struct ChildSetup {
    const char* file;
    char* const* argv;
    char* const* envp;
    const char* folder;
    int in, out, err;
    pid_t parent;
    const sigset_t* mask;  // the signal mask git starts with
    int* start_errno;      // set when the start fails
    bool* in_folder;       // false when the start failed entering the folder
    std::atomic<pid_t>* group_slot;  // where git's group is listed for a signal handler; may be null
};

// The child until exec. It runs in the parent's memory (see start_git), so it
// makes plain system calls only, never lets a handler of the parent run, and
// reports a failure through that shared memory. Left out of address
// sanitizing, whose bookkeeping would land in the parent's.
__attribute__((no_sanitize("address"))) int become_git(void* arg) {
    const ChildSetup& s = *static_cast<const ChildSetup*>(arg);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
        sa = {};
        sa.sa_handler = SIG_DFL;
        (void)sigaction(sig, &sa, nullptr);
    }
    // git and what it starts form a process group of their own, so that the
    // whole of it can be told to stop by one id that stays git's until git is
    // reaped. That takes it out of a terminal's reach: pass_interruptions_to_git
    // hands a terminal's signals on.
    if (setpgid(0, 0) != 0) {
        *s.start_errno = errno;
        _exit(127);
    }
    // Listed by the child itself, before exec: the parent wakes only after
    // exec, and a signal handed on meanwhile would miss a git already at work.
    if (s.group_slot) s.group_slot->store(getpid());
    // git ends with us: it is killed when the thread that started it ends.
    // That thread waits for git (git_command is synchronous), so this happens
    // only when the whole program goes; a git left running would work on the
    // project beside the next command. The parent may have gone before the
    // signal was armed: then it never comes, so leave at once.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != s.parent) _exit(127);
    if (dup2(s.in, 0) < 0 || dup2(s.out, 1) < 0 || dup2(s.err, 2) < 0) {
        *s.start_errno = errno;
    } else if (chdir(s.folder) != 0) {
        *s.start_errno = errno;
        *s.in_folder = false;
    } else {
        pthread_sigmask(SIG_SETMASK, s.mask, nullptr);
        execve(s.file, s.argv, s.envp);
        *s.start_errno = errno;
    }
    _exit(127);
}

// The process groups of the git runs under way, for a signal handler to
// reach: fixed slots, read and written without a lock.
constexpr std::size_t kGroupSlots = 64;
std::atomic<pid_t> g_running_groups[kGroupSlots];

// A slot taken for a git run whose group is not there yet (or no more).
constexpr pid_t kSlotTaken = -1;

// One git run's group in the slots while the run may be interrupted: the
// slot is taken before git starts, and git lists its group there itself
// (see become_git). It leaves before git is reaped, after which its id may go
// to another process.
class RunningGroup {
public:
    RunningGroup() {
        for (auto& slot : g_running_groups) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, kSlotTaken)) {
                slot_ = &slot;
                return;
            }
        }
    }
    // Null when every slot is taken.
    std::atomic<pid_t>* slot() const { return slot_; }
    ~RunningGroup() { leave(); }
    RunningGroup(const RunningGroup&) = delete;
    RunningGroup& operator=(const RunningGroup&) = delete;
    void leave() {
        if (slot_) slot_->store(0);
        slot_ = nullptr;
    }

private:
    std::atomic<pid_t>* slot_ = nullptr;
};

// Set once an interruption is under way: the program is about to end.
std::atomic<bool> g_ending{false};

// How long an interrupted program waits for its git runs to tidy up (remove
// their lock files) before it ends, which kills what is left of them.
constexpr long kTidyUpMs = 2000;

// Whether process `pid` still runs: neither gone nor a zombie. Signal-safe.
bool still_running(pid_t pid) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) return false;
    // "pid (name) S …": the state follows the last ')'.
    for (ssize_t i = got - 1; i >= 0; --i)
        if (buf[i] == ')') return i + 2 < got && buf[i + 2] != 'Z' && buf[i + 2] != 'X';
    return true;
}

long now_ms() {
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Ends the program the way `sig` itself would have.
[[noreturn]] void end_by(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // a signal whose default is not to end (never one of ours)
}

// Hands the signal on to every git run and gives them a moment to remove
// their lock files (git does so on the signal; ending at once would kill it
// first), then ends the program the way the signal itself would have. A
// second signal meanwhile ends it at once: the same one finds its default
// action back (SA_RESETHAND, SA_NODEFER), another one comes here again.
void hand_on_and_end(int sig) {
    if (g_ending.exchange(true)) end_by(sig);
    pid_t groups[kGroupSlots];
    for (std::size_t i = 0; i < kGroupSlots; ++i)
        if ((groups[i] = g_running_groups[i].load()) > 0) ::kill(-groups[i], sig);
    const long until = now_ms() + kTidyUpMs;
    for (bool waiting = true; waiting && now_ms() < until;) {
        waiting = false;
        for (const pid_t group : groups) waiting = waiting || (group > 0 && still_running(group));
        if (waiting) {
            const timespec pause{0, 20 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    end_by(sig);
}

// A git run about to start, or one that just ended, while the program is
// ending: the thread waits for the end instead of going on to the next step
// (a git run started now could take a lock and be killed holding it, and
// output now could say the work failed when it was interrupted).
void hold_while_ending() {
    while (g_ending.load()) ::pause();
}

// A git process running and the read ends of its output pipes.
struct Started {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Result<Started> start_git(const std::string& file, char* const* argv, char* const* envp,
                          const std::string& folder, std::atomic<pid_t>* group_slot) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    int in = -1;
    auto close_all = [&] {
        close_fd(out[0]), close_fd(out[1]), close_fd(err[0]), close_fd(err[1]), close_fd(in);
    };
    auto failed = [&](int e) {
        close_all();
        return fail(start_failure(e));
    };
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (in = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
        return failed(errno);
    for (int* fd : {&in, &out[1], &err[1]})
        if ((*fd = above_stdio(*fd)) < 0) return failed(errno);

    // Like posix_spawn, the child shares our memory until it execs and this
    // thread waits meanwhile: a copy of the desktop program's address space
    // per git run would cost far more than git itself. It gets a stack of its
    // own, and every signal stays blocked until its handlers are reset.
    constexpr std::size_t kStack = 64 * 1024;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return failed(errno);
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    int start_errno = 0;
    bool in_folder = true;
    ChildSetup setup{file.c_str(), argv, envp, folder.c_str(), in, out[1], err[1], getpid(), &mask, &start_errno,
                     &in_folder, group_slot};
    const pid_t pid = clone(become_git, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    munmap(stack, kStack);
    if (pid < 0) return failed(clone_errno);
    close_fd(in);
    close_fd(out[1]);
    close_fd(err[1]);
    if (start_errno != 0) {
        if (group_slot) group_slot->store(kSlotTaken);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (!in_folder) {
            close_all();
            return fail(folder_failure(folder, start_errno));
        }
        return failed(start_errno);
    }
    return Started{pid, out[0], err[0]};
}

// True when a line git wrote itself (`by_server` false) or one the server
// sent ("remote: …", `by_server` true) is one `says` recognises: a full disk
// on the server is not the user's.
template <class Says>
bool said_in(std::string_view lower, bool by_server, Says says) {
    bool found = false;
    for_each_line(lower, [&](std::string_view line) {
        found = starts_with(trim_start(line), "remote:") == by_server && says(line);
        return !found;
    });
    return found;
}

// git's ways of saying that a write found no room: the system's words for a
// full disk and for a spent quota, a short write of a checksummed file (the
// index, a pack), and the advice after a failed write of the index.
constexpr std::string_view kDiskFullWords[] = {
    "no space left on device", "disk quota exceeded", "out of diskspace", "check that disk is not full"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
    for (std::string_view w : words)
        if (contains(text, w)) return true;
    return false;
}

bool names_no_room(std::string_view line) { return contains_any(line, kDiskFullWords); }

// The server says the same of its own disk, where a failed write of a file
// is a full disk or a spent quota too.
bool names_no_room_on_server(std::string_view line) {
    return names_no_room(line) || contains(line, "file write error");
}

// git's words for a server it never got to talk to: a name that does not
// resolve, a connection refused or never accepted.
constexpr std::string_view kUnreachedWords[] = {"could not resolve host", "failed to connect", "couldn't connect",
                                                "timed out"};

// curl's low-speed abort: the server stopped sending in mid-transfer.
bool silence_in(std::string_view lower) { return contains(lower, "operation too slow"); }

// git's words for credentials the server refused. Our token travels in a
// header, there is no credential helper and prompts are off, so a 401 makes
// git ask for a user name (or a password, when the address holds a user) and
// give up: that is how a revoked token usually reads.
constexpr std::string_view kRefusedCredentialsWords[] = {"authentication failed", "could not read username for '",
                                                         "could not read password for '"};

// git's words that only follow an answer from the server: a pack that began
// to arrive, refs written or pruned from the list the server sent.
constexpr std::string_view kAnsweredWords[] = {
    "unpack-objects failed", "index-pack failed", "fetch-pack:", "unable to write loose object", "early eof",
    "cannot update ref", "cannot lock ref", "could not delete reference", "some local refs could not be updated"};

// Statuses that say the server was not reached: a gateway's 502, 503 or 504
// (the server behind it did not answer) and a proxy's 407 or 511 (it asks for
// its own sign-in, or a network's, before letting anything through).
bool status_of_the_way_there(std::string_view code) {
    for (std::string_view way : {"407", "502", "503", "504", "511"})
        if (code == way) return true;
    return false;
}

// A status of the server's own that curl quotes, or git's words for a 404.
bool status_of_server_in(std::string_view lower) {
    for (std::string_view phrase : {"the requested url returned error: ", "rpc failed; http "}) {
        for (auto at = lower.find(phrase); at != std::string_view::npos; at = lower.find(phrase, at + 1)) {
            const std::string_view code = lower.substr(at + phrase.size(), 3);
            const bool status = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (status && !status_of_the_way_there(code)) return true;
        }
    }
    bool missing = false;
    for_each_line(lower, [&](std::string_view line) {
        missing = starts_with(line, "fatal: repository '") && ends_with(trim(line), "' not found");
        return !missing;
    });
    return missing;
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

std::string project_missing_message(const std::string& folder) {
    return "No se encuentra el proyecto en " + folder;
}

std::string locate_git_program(const char* env_value, const std::optional<fs::path>& executable) {
    // Only an absolute path: a relative one would be read against whatever
    // folder git is started in.
    if (env_value && fs::path(env_value).is_absolute() && regular_file_exists(env_value)) return env_value;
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

std::string find_git_program() {
    static std::mutex mutex;
    static std::string program;
    std::lock_guard lock(mutex);
    if (!program.empty()) return program;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::string located =
        locate_git_program(std::getenv("NIMBREL_GIT"), ec ? std::nullopt : std::optional<fs::path>(exe));
    // The bare name is looked up on PATH now, so that every start runs the
    // same file. Not found, it is looked up again next time: git installed
    // while the program runs is then found without a restart.
    auto file = find_program_file(located);
    if (!file.ok()) return located;
    program = std::move(file).value();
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

void pass_interruptions_to_git() {
    static_assert(std::atomic<pid_t>::is_always_lock_free);
    static_assert(std::atomic<bool>::is_always_lock_free);
    for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN) continue;
        sa = {};
        sa.sa_handler = hand_on_and_end;
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(sig, &sa, nullptr);
    }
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
    // A project folder moved or deleted, its history directory left behind:
    // said before git is even looked for.
    struct stat folder_st {};
    if (stat(folder.c_str(), &folder_st) == 0 ? !S_ISDIR(folder_st.st_mode) : (errno == ENOENT || errno == ENOTDIR))
        return fail(project_missing_message(folder));
    std::string program;
    GitObserver observer;
    {
        std::lock_guard lock(g_seam_mutex);
        observer = g_observer;
        program = g_program_override ? *g_program_override : find_git_program();
    }
    if (observer) observer(folder, args);

    ChildEnv env;
    add_transfer_floor(env);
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

    auto file = find_program_file(program);
    if (!file.ok()) return fail(start_failure(file.error()));
    hold_while_ending();
    auto envp = env.pointers();
    RunningGroup running;
    auto started = start_git(*file, argp.data(), envp.data(), folder, running.slot());
    if (!started.ok()) return started.failure();
    const pid_t pid = started->pid;
    int out = started->out;
    int err = started->err;

    std::optional<StallWatch> watch;
    if (stall_watch_available()) {
        const TransferFloor floor = transfer_floor();
        watch.emplace(pid, std::chrono::seconds(static_cast<std::int64_t>(floor.seconds)), floor.bytes_per_second);
    }

    // Drain both pipes together: a child blocked on a full stderr pipe would
    // otherwise never finish its stdout.
    GitOutput result;
    char buf[65536];
    while (out >= 0 || err >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        const int polled = poll(fds, static_cast<nfds_t>(n), watch ? watch->poll_timeout_ms() : -1);
        const int poll_errno = errno;
        if (watch) {
            const auto now = StallWatch::Clock::now();
            watch->tick(now);
            if (watch->given_up(now)) break;
        }
        if (polled < 0) {
            if (poll_errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int& fd = fds[i].fd == out ? out : err;
            std::string& sink = fds[i].fd == out ? result.out : result.err;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR) close_fd(fd);
        }
    }
    close_fd(out);
    close_fd(err);

    running.leave();
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    hold_while_ending();
    if (watch && watch->stalled()) return fail(kServerSilentMessage);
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
    // Checked before the rules below, whose words may turn up in the paths and
    // figures these messages quote.
    if (said_in(lower, false, names_no_room)) return kDiskFullMessage;
    if (said_in(lower, true, names_no_room_on_server)) return kServerFullMessage;
    if (silence_in(lower)) return kServerSilentMessage;
    if (contains_any(lower, kRefusedCredentialsWords) || contains(lower, " 401") || contains(lower, " 403"))
        return "El servidor ha rechazado el acceso.";
    if (contains_any(lower, kUnreachedWords)) return "Sin conexión con el servidor.";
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

bool server_answered(std::string_view stderr_bytes) {
    const std::string lower = to_lower(utf8_lossy(stderr_bytes));
    return contains_any(lower, kAnsweredWords) || contains_any(lower, kRefusedCredentialsWords) ||
           status_of_server_in(lower);
}

bool server_went_silent(std::string_view stderr_bytes) { return silence_in(to_lower(utf8_lossy(stderr_bytes))); }

std::string map_git_failure(const std::string& folder, std::string_view stderr_bytes) {
    if (no_room_left(folder)) return kDiskFullMessage;
    return map_git_error(stderr_bytes);
}

Result<std::string> run_git(const GitIdentity& id, const std::string& folder,
                            const std::vector<std::string>& args) {
    auto r = git_command(id, folder, args);
    if (!r.ok()) return r.failure();
    if (r->status == 0) return utf8_lossy(r->out);
    return fail(map_git_failure(folder, r->err));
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
