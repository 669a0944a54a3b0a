#pragma once
// A test server written in Python, run as a child process for the lifetime of
// this object. The child gets a pipe as its standard input and ends when that
// pipe closes, so a test that dies never leaves a server behind.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace nimbrel::test {

class ScriptServer {
public:
    ScriptServer() = default;
    ~ScriptServer() { stop(); }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    // Starts tests/support/<script> with `args` and returns the first line it
    // prints (empty when none came within `wait`). Throws when it cannot start.
    std::string start(const std::string& script, const std::vector<std::string>& args,
                      std::chrono::milliseconds wait = std::chrono::seconds(20));
    // Sends one line to a child that answers line by line and returns its
    // answer (empty when none came within `wait`).
    std::string request(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Closes the child's input and waits for it; SIGTERM, then SIGKILL, if it lingers.
    void stop();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
};

// One HTTP/1.1 exchange with a test server on 127.0.0.1 ("Connection: close",
// a JSON body) over a plain socket, so a control plane never depends on the
// client under test. Answers the status and the body; throws when the
// exchange fails.
std::pair<int, std::string> loopback_http(int port, const std::string& method, const std::string& path,
                                          const std::string& body);

}  // namespace nimbrel::test
