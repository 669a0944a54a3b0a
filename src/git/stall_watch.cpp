#include "git/stall_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

// How often the group is looked at.
constexpr auto kLookEvery = 1000ms;
// Below this share of the elapsed time, the group's processor time is a
// helper waking to look at an idle socket, not work: packing objects before
// a push, or resolving deltas, reads its data through mapped memory and would
// otherwise look still.
constexpr std::uint64_t kBusyPercent = 10;

// A small /proc file, whole; none when it cannot be read.
std::optional<std::string> read_proc(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

// Bytes read plus bytes written, from a process's io file; none when the
// file cannot be read.
std::optional<std::uint64_t> io_bytes(const std::optional<std::string>& io) {
    if (!io) return std::nullopt;
    std::uint64_t total = 0;
    int found = 0;
    for_each_line(*io, [&](std::string_view line) {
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
    pid_t group = 0;
    bool helper = false;  // one of git's transport helpers (git-remote-http, …)
    bool on_disk = false;  // in uninterruptible sleep: a slow disk, an fsync
    std::uint64_t cpu = 0;  // its own time and that of the children it reaped
};

// One process from its stat line: "pid (name) state ppid pgrp … utime stime
// cutime cstime …".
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
    // After the name: state, ppid, pgrp, …, utime (12th) to cstime (15th).
    if (fields.size() < 15) return std::nullopt;
    p.on_disk = fields[0] == "D";
    p.group = static_cast<pid_t>(parse_u64(fields[2]));
    for (std::size_t i = 11; i <= 14; ++i) p.cpu += parse_u64(fields[i]);
    return p;
}

// The inodes of the sockets `pid` holds open; none when its descriptors
// cannot be listed.
std::optional<std::set<std::uint64_t>> socket_inodes(pid_t pid) {
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return std::nullopt;
    std::set<std::uint64_t> inodes;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        constexpr std::string_view kSocket = "socket:[";
        if (starts_with(link, kSocket) && link.back() == ']')
            inodes.insert(parse_u64(link.substr(kSocket.size(), link.size() - kSocket.size() - 1)));
    }
    ::closedir(dir);
    return inodes;
}

using SocketBytes = std::map<std::uint64_t, std::uint64_t>;

// The record of one connection up to its count of bytes received.
constexpr std::size_t kTcpInfoNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);

// Bytes acknowledged by the peer plus bytes received, for each TCP connection
// of the system whose inode is in `inodes`, as the kernel's socket
// diagnostics report them; none when they cannot be read.
std::optional<SocketBytes> socket_bytes(const std::set<std::uint64_t>& inodes) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // The kernel answers at once; the bound only keeps a broken answer from
    // holding the look.
    const timeval bound{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SocketBytes found;
    bool readable = true;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = static_cast<std::uint8_t>(family);
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = ~0u;
        ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            readable = false;
            break;
        }
        bool done = false;
        while (!done && readable) {
            alignas(nlmsghdr) char buf[32768];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                readable = false;
                break;
            }
            int left = static_cast<int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    readable = false;
                    break;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (!inodes.count(msg->idiag_inode)) continue;
                int attrs_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
                for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1); RTA_OK(a, attrs_left);
                     a = RTA_NEXT(a, attrs_left)) {
                    if (a->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(a) < kTcpInfoNeeded) continue;
                    tcp_info info{};
                    std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(sizeof info, RTA_PAYLOAD(a)));
                    found[msg->idiag_inode] = info.tcpi_bytes_acked + info.tcpi_bytes_received;
                }
            }
        }
        if (!readable) break;
    }
    ::close(fd);
    if (!readable) return std::nullopt;
    return found;
}

// Whether the kernel reports a connection's byte counts: asked about a
// listening socket of our own.
bool socket_bytes_readable() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct stat st {};
    bool readable = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0 && ::listen(fd, 1) == 0 &&
        ::fstat(fd, &st) == 0) {
        const auto bytes = socket_bytes({static_cast<std::uint64_t>(st.st_ino)});
        readable = bytes && bytes->count(static_cast<std::uint64_t>(st.st_ino));
    }
    ::close(fd);
    return readable;
}

// Bytes the connections moved since `before`; a connection first seen now
// counts from nothing.
std::uint64_t socket_progress(const SocketBytes& before, const SocketBytes& now) {
    std::uint64_t moved = 0;
    for (const auto& [inode, bytes] : now) {
        const auto it = before.find(inode);
        const std::uint64_t was = it == before.end() ? 0 : it->second;
        moved += bytes - std::min(bytes, was);
    }
    return moved;
}

}  // namespace

GroupLook look_at_group(pid_t group) {
    GroupLook look;
    std::uint64_t cpu_ticks = 0;
    std::vector<pid_t> members;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
            const auto stat = read_proc("/proc/" + std::string(name) + "/stat");
            const auto p = stat ? parse_stat(*stat) : std::nullopt;
            if (!p || p->group != group) continue;
            members.push_back(static_cast<pid_t>(parse_u64(name)));
            look.transfer = look.transfer || p->helper;
            look.on_disk = look.on_disk || p->on_disk;
            cpu_ticks += p->cpu;
        }
        ::closedir(dir);
    } else {
        look.unreadable = true;
    }
    std::set<std::uint64_t> inodes;
    for (pid_t pid : members) {
        const auto io = io_bytes(read_proc("/proc/" + std::to_string(pid) + "/io"));
        look.io += io.value_or(0);
        look.unreadable = look.unreadable || !io;
        if (!look.transfer) continue;
        if (auto held = socket_inodes(pid)) inodes.insert(held->begin(), held->end());
        else look.unreadable = true;
    }
    if (!inodes.empty()) {
        if (auto bytes = socket_bytes(inodes)) look.sockets = std::move(*bytes);
        else look.unreadable = true;
    }
    static const std::uint64_t ticks_per_second = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    look.cpu_ms = cpu_ticks * 1000 / ticks_per_second;
    return look;
}

bool stall_watch_available() {
    static const bool available = io_bytes(read_proc("/proc/self/io")).has_value() && socket_bytes_readable();
    return available;
}

StallWatch::StallWatch(pid_t group, std::chrono::milliseconds floor, std::uint64_t least_bytes_per_second,
                       Looker look)
    : group_(group), floor_(floor), least_bytes_per_second_(least_bytes_per_second), look_(std::move(look)) {
    // The first look only takes the counters: most git runs end before it,
    // and pay nothing for the watch.
    last_look_ = quiet_since_ = idle_since_ = Clock::now();
}

int StallWatch::poll_timeout_ms() const { return static_cast<int>(kLookEvery.count()); }

void StallWatch::end_group(int sig) {
    // The whole group at once, by its id: a process ended first would leave
    // its children behind, and a pid noted at an earlier look may since
    // belong to another program.
    ::kill(-group_, sig);
}

void StallWatch::tick(Clock::time_point now) {
    if (stalled_) {
        if (!killed_ && now >= kill_at_) {
            killed_ = true;
            end_group(SIGKILL);
        }
        return;
    }
    if (now - last_look_ < kLookEvery) return;
    const auto elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_look_).count());
    last_look_ = now;
    const GroupLook look = look_(group_);
    const std::uint64_t cpu_ms = look.cpu_ms - std::min(look.cpu_ms, last_cpu_ms_);
    const bool busy = cpu_ms * 100 >= elapsed_ms * kBusyPercent;
    const std::uint64_t moved =
        (look.io - std::min(look.io, last_io_)) + socket_progress(last_sockets_, look.sockets);
    const bool first = !looked_;
    looked_ = true;
    last_io_ = look.io;
    last_cpu_ms_ = look.cpu_ms;
    last_sockets_ = look.sockets;
    if (first || !look.transfer || busy || moved >= least_bytes_per_second_ * elapsed_ms / 1000) {
        quiet_since_ = idle_since_ = now;
        return;
    }
    // A few bytes (keepalives), figures that could not be read, or a process
    // waiting on the disk (a slow one, or a network share that stopped
    // answering): alive, but only for so long.
    if (moved > 0 || look.unreadable || look.on_disk) quiet_since_ = now;
    if (now - quiet_since_ < floor_ && now - idle_since_ < floor_ * kAliveFloors) return;
    stalled_ = true;
    kill_at_ = now + kGrace;
    end_group(SIGTERM);
}

}  // namespace nimbrel
