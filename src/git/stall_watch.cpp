#include "git/stall_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

// How often the tree is looked at.
constexpr auto kLookEvery = 1000ms;
// Below this share of the elapsed time, the tree's processor time is a
// helper waking to look at an idle socket, not work: packing objects before
// a push, or resolving deltas, reads its data through mapped memory and would
// otherwise look silent.
constexpr std::uint64_t kBusyPercent = 10;

// A small /proc file, whole; empty when it cannot be read.
std::string read_proc(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Bytes read plus bytes written, from a process's io file; none when the
// file cannot be read.
std::optional<std::uint64_t> io_bytes(const std::string& io) {
    std::uint64_t total = 0;
    int found = 0;
    for_each_line(io, [&](std::string_view line) {
        for (std::string_view key : {"rchar: ", "wchar: "}) {
            if (starts_with(line, key)) {
                total += parse_u64(line.substr(key.size()));
                ++found;
            }
        }
        return true;
    });
    if (found == 0) return std::nullopt;
    return total;
}

struct Proc {
    pid_t ppid = 0;
    bool helper = false;  // one of git's transport helpers (git-remote-http, …)
    std::uint64_t cpu = 0;
};

// One process from its stat line: "pid (name) state ppid … utime stime …".
std::optional<Proc> parse_stat(const std::string& stat) {
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Proc p;
    p.helper = starts_with(std::string_view(stat).substr(open + 1, close - open - 1), "git-remote-");
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // After the name: state, ppid, …, utime (12th), stime (13th).
    if (fields.size() < 13) return std::nullopt;
    p.ppid = static_cast<pid_t>(parse_u64(fields[1]));
    p.cpu = parse_u64(fields[11]) + parse_u64(fields[12]);
    return p;
}

struct TreeLook {
    std::vector<pid_t> members;
    bool transfer = false;
    std::uint64_t io = 0;
    std::uint64_t cpu = 0;
};

// `root` and every process below it, found through their parents.
TreeLook look_at_tree(pid_t root) {
    std::unordered_map<pid_t, Proc> procs;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
            if (auto p = parse_stat(read_proc("/proc/" + std::string(name) + "/stat")))
                procs.emplace(static_cast<pid_t>(parse_u64(name)), *p);
        }
        ::closedir(dir);
    }
    TreeLook look;
    if (!procs.count(root)) return look;
    look.members.push_back(root);
    for (std::size_t i = 0; i < look.members.size(); ++i)
        for (const auto& [pid, p] : procs)
            if (p.ppid == look.members[i] && pid != root) look.members.push_back(pid);
    for (pid_t pid : look.members) {
        const Proc& p = procs.at(pid);
        look.transfer = look.transfer || p.helper;
        look.cpu += p.cpu;
        look.io += io_bytes(read_proc("/proc/" + std::to_string(pid) + "/io")).value_or(0);
    }
    return look;
}

}  // namespace

bool stall_watch_available() {
    static const bool available = io_bytes(read_proc("/proc/self/io")).has_value();
    return available;
}

StallWatch::StallWatch(pid_t root, std::chrono::milliseconds floor) : root_(root), floor_(floor) {
    // The first look only takes the counters: most git runs end before it,
    // and pay nothing for the watch.
    last_look_ = quiet_since_ = Clock::now();
}

int StallWatch::poll_timeout_ms() const { return static_cast<int>(kLookEvery.count()); }

void StallWatch::end_tree(int sig) {
    for (pid_t pid : look_at_tree(root_).members) told_.insert(pid);
    // Every process heard of at once: one ended first would leave its
    // children to the system, out of sight of the next look.
    for (pid_t pid : told_) ::kill(pid, sig);
}

void StallWatch::tick(Clock::time_point now) {
    if (stalled_) {
        if (!killed_ && now >= kill_at_) {
            killed_ = true;
            end_tree(SIGKILL);
        }
        return;
    }
    if (now - last_look_ < kLookEvery) return;
    const auto elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_look_).count());
    last_look_ = now;
    const TreeLook look = look_at_tree(root_);
    static const std::uint64_t ticks_per_second = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    const std::uint64_t cpu_ms = (look.cpu - std::min(look.cpu, last_cpu_)) * 1000 / ticks_per_second;
    const bool active = !looked_ || !look.transfer || look.io != last_io_ || cpu_ms * 100 >= elapsed_ms * kBusyPercent;
    looked_ = true;
    last_io_ = look.io;
    last_cpu_ = look.cpu;
    if (active) {
        quiet_since_ = now;
        return;
    }
    if (now - quiet_since_ < floor_) return;
    stalled_ = true;
    kill_at_ = now + kGrace;
    end_tree(SIGTERM);
}

}  // namespace nimbrel
