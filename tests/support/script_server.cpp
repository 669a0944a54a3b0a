/*
 * Runs a Python test script as a child process whose stdin and stdout are pipes held by
 * ScriptServer, and talks to it one line at a time. start() spawns the child and returns the first
 * line it prints. request() writes one line and reads back one answer line. stop() closes the
 * input, reaps the child and closes both pipes; start() calls it first, so one object can run
 * servers one after another. loopback_http is a separate one-shot HTTP/1.1 client over a raw
 * socket, used for a server's control endpoints.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nimbrel::test {
namespace {

// The interpreter is NIMBREL_TEST_PYTHON when it is set and non-empty, else /usr/bin/python3 when
// it is executable, else plain "python3", which posix_spawnp then looks up on PATH.
std::string python_program() {
    if (const char* p = std::getenv("NIMBREL_TEST_PYTHON"); p && *p) return p;
    // The system interpreter starts in a fraction of the time a version-manager
    // shim takes, and many tests start a server.
    if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "python3";
}

// Reads one line from `fd` within `timeout`; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    // Reads one byte at a time so that nothing past the newline is taken from the pipe, which
    // leaves the next line for a later call.
    std::string line;
    // The deadline is fixed once, so each poll waits only for the time left and EINTR retries
    // never stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file (the child closed stdout or exited) or a read error also gives an empty
        // string, and any partial line is dropped.
        if (n <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

std::string ScriptServer::start(const std::string& script, const std::vector<std::string>& args,
                                std::chrono::milliseconds wait) {
    // Ends any child left from an earlier start so that its pid and descriptors are not
    // overwritten.
    stop();
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps these ends out of the child except through the dup2 actions, whose copies on
    // 0 and 1 lose the flag; otherwise the child would hold its own stdin write end and never see
    // end of file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error("test server: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    const std::string python = python_program();
    // For example, script "a.py" with args {"--x"} gives argv python3 <support dir>/a.py --x.
    std::vector<std::string> words = {python, std::string(NIMBREL_TEST_SUPPORT_DIR) + "/" + script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into `words`, which must stay alive and unchanged until posix_spawnp
    // returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that end of file works both ways: the child sees EOF
    // once stdin_fd_ closes, and reads here see EOF once the child exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // The descriptors are stored before rc is checked, so the stop() on failure closes them too.
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    if (rc != 0) {
        // pid_ is reset first, so stop() skips waiting for a child that never started and only
        // closes the pipes.
        pid_ = -1;
        stop();
        throw std::runtime_error("test server: cannot start " + python + ": " + std::strerror(rc));
    }
    return read_line(stdout_fd_, wait);
}

std::string ScriptServer::request(const std::string& line, std::chrono::milliseconds wait) {
    // With no running server, stdin_fd_ is -1 and the answer is empty without any write.
    if (stdin_fd_ < 0) return {};
    const std::string data = line + "\n";
    std::size_t done = 0;
    // Loops until every byte of the line and its newline is written, because write may accept
    // fewer bytes.
    while (done < data.size()) {
        const ssize_t n = write(stdin_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += static_cast<std::size_t>(n);
    }
    return read_line(stdout_fd_, wait);
}

void ScriptServer::stop() {
    if (pid_ > 0) {
        // Closing stdin ends the server; SIGTERM and SIGKILL are the fallbacks.
        if (stdin_fd_ >= 0) close(stdin_fd_);
        stdin_fd_ = -1;
        int status = 0;
        bool done = false;
        // Polls up to 200 times at 10 ms each, about two seconds in all. SIGTERM goes out on the
        // 101st round, about one second in, if closing stdin has not ended the child. SIGKILL and
        // a blocking wait follow only when both fail.
        for (int i = 0; i < 200 && !done; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) done = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i == 100) kill(pid_, SIGTERM);
        }
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Also runs when no child exists, for example after a failed spawn, to close whatever pipes
    // remain.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
}

std::pair<int, std::string> loopback_http(int port, const std::string& method, const std::string& path,
                                          const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("test server: cannot connect to the control plane");
    }
    // "Connection: close" makes the server end the stream after its answer, so reading until recv
    // returns 0 collects the whole response without using Content-Length.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("test server: sending a control request failed");
        }
        sent += static_cast<size_t>(n);
    }
    std::string resp;
    char buf[65536];
    while (true) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Any recv error other than EINTR counts as the end of the stream, and whatever arrived is
        // then parsed.
        if (n <= 0) break;
        resp.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const auto head_end = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos)
        throw std::runtime_error("test server: malformed control answer");
    // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200. The body is
    // everything after the blank line, with no chunked decoding.
    const int status = std::atoi(resp.c_str() + resp.find(' ') + 1);
    return {status, resp.substr(head_end + 4)};
}

}  // namespace nimbrel::test
