// A full disk under the program's data folder, where the projects' git
// directories and the store live: operations and the status say so in Spanish
// instead of blaming the connection or quoting git and SQLite.
//
// The small disk is a tmpfs, which only root may mount; elsewhere the tests
// are skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/gitea_cli_world.h"
#include "git/runner.h"
#include "lib/app_state.h"
#include "lib/store.h"
#include "services/status_cache.h"
#include "reliability_world.h"

namespace nimbrel::test {
namespace {

constexpr const char* kNeedsRoot = "mounting a small disk (tmpfs) needs root";

// A tmpfs of `bytes` mounted over folder `at`, which keeps its content, and
// unmounted again at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
        const fs::path aside = make_temp_dir("nimbrel-antes");
        fs::create_directories(at_);
        fs::copy(at_, aside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const std::string options = "size=" + std::to_string(bytes);
        if (mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
        fs::copy(aside, at_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(aside);
    }
    ~SmallDisk() { umount2(at_.c_str(), MNT_DETACH); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes the free space down to about `room` bytes (0: none at all).
    void fill_leaving(std::size_t room) {
        struct statvfs st {};
        statvfs(at_.c_str(), &st);
        const std::size_t free_bytes = static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
        std::size_t left = free_bytes > room ? free_bytes - room : 0;
        std::ofstream filler(at_ / "relleno", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (left > 0 && filler) {
            const std::size_t n = std::min(left, block.size());
            filler.write(block.data(), static_cast<std::streamsize>(n));
            filler.flush();
            left -= n;
        }
        if (room == 0) {
            // What a block write could not place, one byte at a time.
            while (filler.put('x') && filler.flush()) {
            }
        }
    }

    // Gives back what fill_leaving took.
    void empty() { fs::remove(at_ / "relleno"); }

private:
    fs::path at_;
};

TEST(DiskFull, DownloadAndStatusSayTheDiskIsFull) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    GiteaCliWorld world;
    GitFixture& git = world.git();
    // News on the server that do not fit on the user's disk.
    git.server_commit("grande.bin", incompressible(2 * 1024 * 1024), "grande");
    SmallDisk disk(world.world().env().nimbrel_data(), 8 * 1024 * 1024);
    disk.fill_leaving(256 * 1024);

    ProcessResult download = world.run({"descargar"});
    EXPECT_NE(download.status, 0);
    EXPECT_NE(download.err.find(kDiskFullMessage), std::string::npos) << download.out << download.err;
    for (const char* english : {"No space", "fatal", "unpack", "index-pack"})
        EXPECT_EQ((download.out + download.err).find(english), std::string::npos) << download.err;
    EXPECT_FALSE(git.exists("grande.bin"));
    EXPECT_EQ(git.read("README.md"), "hola\n");

    // The status names the disk, never the connection, whichever of git's
    // steps found no room (the fetch, or the listing refreshing the index).
    ProcessResult status = world.run({"estado"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("  Estado:   Requiere atención — No queda espacio en el disco\n"), std::string::npos)
        << status.out;
    for (const char* wrong : {"Sin conexión", "La operación no se pudo completar", "write error", "diskspace"})
        EXPECT_EQ(status.out.find(wrong), std::string::npos) << status.out;
}

// A port on this machine, held for as long as it lives so that no other
// process can take it meanwhile, where a connection is
//   refused:    bound, never listened on;
//   silent:     listened on, never accepted: it opens and nothing ever comes;
//   answering:  answered in plain HTTP with `status` and a plain text body
//               (on which a TLS handshake fails).
class LocalPort {
public:
    enum class Kind { Refusing, Silent, Answering };

    explicit LocalPort(Kind kind, std::string status = "400 Bad Request")
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), status_(std::move(status)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            (kind != Kind::Refusing && listen(fd_, 8) != 0))
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        port_ = ntohs(addr.sin_port);
        if (kind == Kind::Answering) answering_ = std::thread([this] { answer(); });
    }
    ~LocalPort() {
        stop_ = true;
        if (answering_.joinable()) answering_.join();
        close(fd_);
    }
    LocalPort(const LocalPort&) = delete;
    LocalPort& operator=(const LocalPort&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/equipo/web.git";
    }

private:
    // Waits up to a second for `fd` to have something to read.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 1000) > 0;
    }

    void answer() {
        const std::string body = status_ + "\n";
        const std::string answer = "HTTP/1.1 " + status_ + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        while (!stop_) {
            if (!readable(fd_)) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The client's request (or TLS hello) first, so that the answer
            // is what it reads.
            for (int waited = 0; waited < 30 && !stop_ && !readable(client); ++waited) {
            }
            char request[4096];
            (void)!read(client, request, sizeof request);
            (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    int fd_;
    std::string status_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread answering_;
};

// A full disk says nothing of the server: the light names the disk whatever
// the connection, while the connection and the record of a silent server
// follow what git's words show the fetch found, as they would with room left.
// The record is set first: only a fetch that reached the server clears it,
// and one that found it silent notes it again.
TEST(DiskFull, TheConnectionFollowsTheFetchNotTheDisk) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    // The proxy a row sets is used for this machine's addresses too.
    const ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
    const LocalPort refusing(LocalPort::Kind::Refusing), silent(LocalPort::Kind::Silent),
        plain(LocalPort::Kind::Answering), gateway(LocalPort::Kind::Answering, "502 Bad Gateway"),
        refusal(LocalPort::Kind::Answering, "403 Forbidden"), revoked(LocalPort::Kind::Answering, "401 Unauthorized"),
        proxy_sign_in(LocalPort::Kind::Answering, "407 Proxy Authentication Required");
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> config;  // git config commands in the project
        bool online;
        bool silent;
        // The news are a branch at the commit the user has, on a disk without
        // any room: git then fails writing the ref alone.
        bool branch_only = false;
    };
    const Case cases[] = {
        {"server reached", {}, true, false},
        {"server reached, only a ref to write", {}, true, false, true},
        {"connection refused", {{"remote.origin.url", refusing.url("http")}}, false, false},
        {"proxy that does not resolve",
         {{"remote.origin.url", refusing.url("http")}, {"http.proxy", "http://proxy.invalid:3128"}},
         false,
         false},
        {"server refused access", {{"remote.origin.url", refusal.url("http")}}, true, false},
        // git asks for a user name and, with prompts off, gives up.
        {"server refused the credentials", {{"remote.origin.url", revoked.url("http")}}, true, false},
        {"proxy asking for its own sign-in",
         {{"remote.origin.url", refusing.url("http")},
          {"http.proxy", proxy_sign_in.address()}},
         false,
         false},
        {"TLS handshake failed", {{"remote.origin.url", plain.url("https")}}, false, false},
        {"gateway without its server", {{"remote.origin.url", gateway.url("http")}}, false, false},
        // curl's own limit, far below the program's watch of the transfer
        // (where there is no watch, the program's limit replaces it).
        {"server silent",
         {{"remote.origin.url", silent.url("http")}, {"http.lowSpeedLimit", "1000"}, {"http.lowSpeedTime", "1"}},
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture git;
        // News on the server that do not fit on the user's disk.
        if (c.branch_only) git.server_git({"push", "origin", "main:refs/heads/otra"});
        else git.server_commit("grande.bin", incompressible(2 * 1024 * 1024), "grande");
        for (const auto& setting : c.config) {
            std::vector<std::string> args = {"config"};
            args.insert(args.end(), setting.begin(), setting.end());
            git.git_out(args);
        }
        SmallDisk disk(git.env().nimbrel_data(), 8 * 1024 * 1024);
        disk.fill_leaving(c.branch_only ? 0 : 256 * 1024);
        AppState state("/nonexistent/nimbrel.db", nullptr, Config{});
        const Project project{"equipo/web", "web", "equipo", "web", "", git.folder()};
        note_server_silent(state, project.id);
        const auto noted = server_silent_since(state, project.id);

        update_project_status(state, git.identity(), project, true, false);
        auto status = cached_status(state, project.id);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(status->light, StatusLight::Rojo);
        EXPECT_EQ(status->summary, "No queda espacio en el disco");
        EXPECT_EQ(status->online, c.online);
        const auto record = server_silent_since(state, project.id);
        EXPECT_EQ(record.has_value(), !c.online);
        EXPECT_EQ(record && *record > *noted, c.silent);
    }
}

// Whatever git says when it fails on a full disk, the disk is named: its own
// words may blame anything (a lock, a short write, a connection cut by its
// helper). The disk is the project folder's or the history folder's.
TEST(DiskFull, AnyGitFailureOnAFullDiskNamesTheDisk) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    TempEnv env;
    const GitIdentity id{"Ana", "ana@example.com", std::nullopt, ""};
    const fs::path project = env.root() / "proyecto";
    fs::create_directories(project);
    fs::create_directories(env.nimbrel_data() / "historial");
    // Outside any repository: git blames the folder.
    const std::vector<std::string> failing = {"rev-parse", "--verify", "--end-of-options", "nada"};
    for (const fs::path& full : {project, env.nimbrel_data()}) {
        SCOPED_TRACE(full);
        SmallDisk disk(full, 4 * 1024 * 1024);
        disk.fill_leaving(0);
        auto failed = run_git(id, project.string(), failing);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), kDiskFullMessage);
        // Room again: git's own words count again.
        disk.empty();
        failed = run_git(id, project.string(), failing);
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(starts_with(failed.error(), "La operación no se pudo completar: not a git repository"))
            << failed.error();
    }
}

TEST(DiskFull, SavingTheConfigurationSaysTheDiskIsFull) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    TempEnv env;
    Config config;
    config.server = Server{"https://git.example.com", "ana", "Ana", "ana@example.com"};
    ASSERT_TRUE(save_config(store_path(), config).ok());
    SmallDisk disk(env.nimbrel_data(), 1024 * 1024);
    disk.fill_leaving(0);

    // A project whose row needs pages the disk does not have.
    config.projects.push_back(Project{"equipo/web", std::string(256 * 1024, 'w'), "equipo", "web",
                                      "https://git.example.com/equipo/web.git", "/tmp/web"});
    auto saved = save_config(store_path(), config);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), std::string("No se pudo guardar la configuración: ") + kDiskFullMessage);
}

}  // namespace
}  // namespace nimbrel::test
