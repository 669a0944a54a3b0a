// Start-up and memory of the desktop program against the floor of its stack.
//
//   desktop_bench [rounds] [cycles] [hold seconds]     5, 100 and 60 by default
//
// Run it by hand, like the tests, inside `dbus-run-session`. It brings up a
// private desktop (tests/support/desktop_session.py: Xvfb, a session bus with
// an unlocked keyring, a notification service and a tray host), the test
// Gitea server with twenty projects of ana's cloned the program's way, and
// then, in each round, starts one after another (in an order that turns from
// round to round):
//   - webview_reference, a bare window with a web view and a one-page scheme;
//   - nimbrel without a session (the sign-in view);
//   - nimbrel signed in with the twenty projects (the project list).
// Each start is timed from just before exec to the page's first contentful
// paint (written by the program to NIMBREL_PAINT_REPORT). The reference and the
// signed-in program are then left alone for `hold` seconds after their start
// and the PSS of the program and of every process below it is summed
// (/proc/PID/smaps_rollup). At the end one signed-in start with a shortened
// refresh interval runs `cycles` refresh cycles against the test server, and
// its PSS at `hold` seconds and after the last cycle is compared (without the
// git processes of the refresh running at that moment).
//
// Medians are printed with the load average at the start and at the end,
// PSS with the private dirty memory beside it (see pss_and_dirty_mb).
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "bench_world.h"
#include "support/script_server.h"
#include "support/temp_env.h"
#include "util/json.h"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kProjects = 20;

double wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Every process whose parent chain leads to `root`, `root` included.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t child : children[tree[i]]) tree.push_back(child);
    }
    return tree;
}

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// PSS and the private dirty pages (heaps, stacks, written data), in MB. PSS
// shares each library page among all processes mapping it, so other programs
// of the same stack running on the machine lower it; the private dirty pages
// are what the program itself allocated, whoever else runs.
std::pair<double, double> pss_and_dirty_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    double pss = 0, dirty = 0;
    while (std::getline(in, line)) {
        const double kb = std::atof(line.c_str() + line.find(':') + 1);
        if (line.rfind("Pss:", 0) == 0) pss = kb / 1024.0;
        if (line.rfind("Private_Dirty:", 0) == 0) dirty = kb / 1024.0;
    }
    return {pss, dirty};
}

// PSS in MB of one process by what it maps: a library or program by its file
// name, "[heap]", "[anon]" (other anonymous memory, the script engine's heaps
// included) and so on; the largest first.
std::vector<std::pair<std::string, double>> pss_by_mapping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> by;
    std::string line, current = "[anon]";
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash > 0 &&
            line.find_first_not_of("0123456789abcdef") == dash) {  // a mapping's header
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            if (path.empty()) current = "[anon]";
            else if (path[0] == '/') current = fs::path(path).filename().string();
            else current = path;
        } else if (line.rfind("Pss:", 0) == 0) {
            by[current] += std::atof(line.c_str() + 4) / 1024.0;
        }
    }
    std::vector<std::pair<std::string, double>> out(by.begin(), by.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

struct Memory {
    double total = 0;  // PSS
    double dirty = 0;  // private dirty
    std::string parts;  // PSS of each: "nimbrel 70.1, WebKitWebProcess 93.0, ..."
    std::string detail;  // each process's largest mappings, a line each
};

// `lasting_only` leaves out the git processes of a refresh that happens to be
// running: they end with it and hold nothing after it.
Memory tree_memory(pid_t root, bool lasting_only = false) {
    Memory m;
    for (pid_t pid : process_tree(root)) {
        if (lasting_only && process_name(pid).rfind("git", 0) == 0) continue;
        const auto [mb, dirty] = pss_and_dirty_mb(pid);
        if (mb <= 0) continue;
        m.total += mb;
        m.dirty += dirty;
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.1f", m.parts.empty() ? "" : ", ", process_name(pid).c_str(), mb);
        m.parts += part;
        m.detail += "      " + process_name(pid) + ":";
        int shown = 0;
        for (const auto& [what, mb_of] : pss_by_mapping(pid)) {
            if (++shown > 8) break;
            std::snprintf(part, sizeof part, " %s %.1f", what.c_str(), mb_of);
            m.detail += part;
        }
        m.detail += "\n";
    }
    return m;
}

// Where the time from exec to the first paint went, in the order it passes.
constexpr int kMoments = 6;
constexpr const char* kPhaseNames[kMoments] = {
    "exec to run (loading, configuration)",
    "GTK, single instance, window, view",
    "setup (store, tray, services)",
    "until the navigation starts",
    "navigation to DOMContentLoaded",
    "DOMContentLoaded to first paint",
};

struct Moments {
    double paint = 0;
    double phase[kMoments] = {};
};

// One started program in a process group of its own.
class Started {
public:
    Started(const std::string& program, const std::map<std::string, std::string>& env, const fs::path& log,
            fs::path paint_file)
        : paint_file_(std::move(paint_file)) {
        fs::remove(paint_file_);
        exec_ms_ = wall_ms();
        start_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("XDG_RUNTIME_DIR");
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        setpgid(pid_, pid_);
    }
    ~Started() { stop(); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }

    // Milliseconds from exec to the first contentful paint and to each moment
    // on the way (see Moments); none within a minute.
    std::optional<Moments> first_paint() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(paint_file_);
            double at[kMoments] = {};
            if (in >> at[0] && at[0] > 0) {
                Moments m;
                m.paint = at[0] - exec_ms_;
                // The report: paint, navigation start, DOMContentLoaded end,
                // run started, window made, setup done.
                for (int i = 1; i < kMoments && in >> at[i]; ++i) {
                }
                const double since_exec[] = {at[3], at[4], at[5], at[1], at[2], at[0]};
                double before = exec_ms_;
                for (int i = 0; i < kMoments; ++i) {
                    const double now = since_exec[i] > 0 ? since_exec[i] : before;
                    m.phase[i] = now - before;
                    before = now;
                }
                return m;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void wait_until(std::chrono::seconds since_start) {
        std::this_thread::sleep_until(start_ + since_start);
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The web and network processes end with their program; wait for them
        // so the next start finds the machine as this one did.
        for (int i = 0; i < 100 && kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        kill(-pid_, SIGKILL);
        pid_ = -1;
        // An ending web view writes out its storage and the X server frees its
        // window: a start right after a long-lived one was measured 40-50 ms
        // slower, so every start gets a few quiet seconds first.
        std::this_thread::sleep_for(3s);
    }

private:
    fs::path paint_file_;
    double exec_ms_ = 0;
    std::chrono::steady_clock::time_point start_;
    pid_t pid_ = -1;
};

void print_series(const char* label, const std::vector<double>& values, const char* unit) {
    std::printf("%-34s median %8.1f %s   (", label, bench::median(values), unit);
    for (std::size_t i = 0; i < values.size(); ++i) std::printf("%s%.0f", i ? " " : "", values[i]);
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 100;
    const int hold = argc > 3 ? std::atoi(argv[3]) : 60;
    if (rounds <= 0 || cycles < 0 || hold <= 0) {
        std::fprintf(stderr, "uso: desktop_bench [rondas] [ciclos] [segundos]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("load average at start: %s\n", bench::load_average().c_str());

    // The outer world only gives the keyring daemon a HOME of its own.
    test::TempEnv outer;
    const fs::path work = outer.root() / "escritorio";
    fs::create_directories(work);
    test::ScriptServer desktop;
    const auto ready = json_parse(desktop.start("desktop_session.py", {"--work", work.string()}, 90s));
    if (!ready || !ready->contains("bus")) {
        std::fprintf(stderr, "the private desktop did not start (see %s)\n", work.c_str());
        return 1;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", (*ready)["bus"].get<std::string>().c_str(), 1);

    auto start = std::chrono::steady_clock::now();
    test::CommandWorldOptions options;
    options.with_project = false;
    test::CommandWorld world(options);
    bench::add_served_projects(world, kProjects, world.env().root() / "proyectos");
    std::printf("%d projects cloned in %.1f s\n", kProjects, bench::seconds_since(start));

    const fs::path home = world.env().home();
    const fs::path signed_out_data = world.env().root() / "sin-sesion";
    fs::create_directories(signed_out_data);
    const std::map<std::string, std::string> base_env = {
        {"DISPLAY", (*ready)["display"].get<std::string>()},
        {"DBUS_SESSION_BUS_ADDRESS", (*ready)["bus"].get<std::string>()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"LANG", "C.UTF-8"},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"NIMBREL_GITEA_URL", world.gitea().base_url()},
        {"NIMBREL_CONSOLE_URL", "http://127.0.0.1:9"},
        {"NIMBREL_UPDATE_URL", "http://127.0.0.1:9/nimbrel.json"},
        {"NIMBREL_PAINT_REPORT", (work / "paint").string()},
    };
    auto env_with = [&](std::map<std::string, std::string> extra) {
        auto env = base_env;
        for (auto& [k, v] : extra) env[k] = std::move(v);
        return env;
    };
    const auto signed_out_env = env_with({{"XDG_DATA_HOME", signed_out_data.string()}});
    const auto signed_in_env = env_with({});
    const fs::path log = work / "programs.log";

    // One start's figures: paint times, and for held starts PSS and private dirty.
    struct Series {
        std::vector<double> paint, pss, dirty;
        std::vector<double> phase[kMoments];
        std::string parts, detail;  // of the last held start
    };
    Series ref, out, list;
    auto measure = [&](const char* program, const std::map<std::string, std::string>& env, Series& into,
                       bool held, const char* what) {
        Started s(program, env, log, work / "paint");
        if (auto m = s.first_paint()) {
            into.paint.push_back(m->paint);
            for (int i = 0; i < kMoments; ++i) into.phase[i].push_back(m->phase[i]);
        } else std::fprintf(stderr, "%s: no first paint within a minute\n", what);
        if (!held) return;
        s.wait_until(std::chrono::seconds(hold));
        const Memory m = tree_memory(s.pid());
        into.pss.push_back(m.total);
        into.dirty.push_back(m.dirty);
        into.parts = m.parts;
        into.detail = m.detail;
    };
    for (int r = 0; r < rounds; ++r) {
        // The order turns each round, so that no program always follows the
        // same one (a start right after a long-lived program ends was seen to
        // be slower even with the pause).
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0: measure(REFERENCE_PROGRAM_PATH, base_env, ref, true, "reference"); break;
                case 1: measure(NIMBREL_PROGRAM_PATH, signed_out_env, out, false, "sign-in view"); break;
                default: measure(NIMBREL_PROGRAM_PATH, signed_in_env, list, true, "project list"); break;
            }
        }
        std::printf("round %d of %d done (load %s)\n", r + 1, rounds, bench::load_average().c_str());
        std::fflush(stdout);
    }

    std::printf("\nexec to first contentful paint:\n");
    print_series("  reference", ref.paint, "ms");
    print_series("  nimbrel, sign-in view", out.paint, "ms");
    print_series("  nimbrel, 20 projects", list.paint, "ms");
    std::printf("  ratios: sign-in %.2f, list %.2f (goal <= 1.20)\n",
                bench::median(out.paint) / bench::median(ref.paint),
                bench::median(list.paint) / bench::median(ref.paint));
    std::printf("\nwhere it went (medians, ms):      reference   sign-in   20 projects\n");
    for (int i = 0; i < kMoments; ++i) {
        std::printf("  %-36s %8.1f  %8.1f  %8.1f\n", kPhaseNames[i], bench::median(ref.phase[i]),
                    bench::median(out.phase[i]), bench::median(list.phase[i]));
    }
    std::printf("\nPSS %d s after start, program and its processes:\n", hold);
    print_series("  reference", ref.pss, "MB");
    std::printf("    last: %s\n%s", ref.parts.c_str(), ref.detail.c_str());
    print_series("  nimbrel, 20 projects", list.pss, "MB");
    std::printf("    last: %s\n%s", list.parts.c_str(), list.detail.c_str());
    std::printf("  ratio %.2f (goal <= 1.15)\n", bench::median(list.pss) / bench::median(ref.pss));
    print_series("  private dirty, reference", ref.dirty, "MB");
    print_series("  private dirty, nimbrel", list.dirty, "MB");
    std::fflush(stdout);

    if (cycles > 0) {
        // A minute of 600 ms makes the default two-minute interval 1.2 s:
        // every refresh starts at the first tick after the one before ended.
        const std::string probe = "^/equipo/" + bench::project_repo(1) + "\\.git/info/refs";
        world.gitea().clear_requests();
        Started busy(NIMBREL_PROGRAM_PATH, env_with({{"NIMBREL_REFRESH_MINUTE_MS", "600"}}), log, work / "paint");
        (void)busy.first_paint();
        busy.wait_until(std::chrono::seconds(hold));
        const Memory at_hold = tree_memory(busy.pid(), true);
        int done = 0;
        const auto began = std::chrono::steady_clock::now();
        while (done < cycles) {
            std::this_thread::sleep_for(2s);
            done += static_cast<int>(world.gitea().requests_matching("GET", probe).size());
            world.gitea().clear_requests();
            if (bench::seconds_since(began) > 3600) {
                std::fprintf(stderr, "only %d refresh cycles within an hour\n", done);
                break;
            }
        }
        std::this_thread::sleep_for(5s);  // let the last cycle finish its review half
        const Memory after = tree_memory(busy.pid(), true);
        std::printf("\nrefresh cycles (one fetch of each project per cycle): %d in %.0f s\n", done,
                    bench::seconds_since(began));
        std::printf("  PSS at %d s   %8.1f MB, private dirty %.1f MB  (%s)\n", hold, at_hold.total, at_hold.dirty,
                    at_hold.parts.c_str());
        std::printf("  PSS after     %8.1f MB, private dirty %.1f MB  (%s)\n", after.total, after.dirty,
                    after.parts.c_str());
        std::printf("  growth %.1f %% (goal <= 10 %%)\n", (after.total / at_hold.total - 1) * 100);
    }
    std::printf("\nload average at end: %s\n", bench::load_average().c_str());
    return 0;
}
