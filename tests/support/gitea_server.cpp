/*
 * Wraps the test Gitea script as a child process. The constructor starts it and reads the port it
 * prints, each control method posts JSON to /_test/<action> through call, and shut_down stops the
 * process and removes a folder the wrapper made itself. The listening_ flag, cleared by
 * stop_listening, makes later control calls throw at once instead of trying a closed port. Request
 * logs are fetched whole and filtered on this side.
 */
#include "gitea_server.h"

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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/temp_env.h"
#include "util/text.h"

extern char** environ;

namespace nimbrel::test {


std::string GiteaRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

TestGitea::TestGitea(std::filesystem::path root) : root_(std::move(root)) {
    // An empty root means the wrapper makes the folder and owns it; a root passed in is left in
    // place at shutdown.
    if (root_.empty()) {
        root_ = make_temp_dir("gitea");
        own_root_ = true;
    }
    // Port 0 leaves the choice of port to the server, which reports the port it took on its first
    // line.
    std::vector<std::string> args = {"--port", "0", "--root", root_.string()};
    // A folder of our own is removed by the server too, so a test that dies
    // leaves nothing behind.
    if (own_root_) args.push_back("--remove-root");
    std::string line;
    try {
        line = process_.start("gitea_server.py", args);
    } catch (...) {
        shut_down();
        throw;
    }
    // The first line must start with "PORT "; anything else counts as a failed start and is quoted
    // in the error.
    if (line.rfind("PORT ", 0) != 0) {
        shut_down();
        throw std::runtime_error("test Gitea: the server did not start (" + line + ")");
    }
    port_ = std::atoi(line.c_str() + 5);
    base_url_ = "http://127.0.0.1:" + std::to_string(port_);
}

TestGitea::~TestGitea() { shut_down(); }

void TestGitea::shut_down() {
    process_.stop();
    if (own_root_) {
        // Removal errors are ignored so destruction never throws; clearing own_root_ makes a
        // second call leave the folder alone.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        own_root_ = false;
    }
}

Json TestGitea::call(const std::string& action, const Json& args) {
    if (!listening_) throw std::runtime_error("test Gitea: the server no longer listens");
    // A status other than 200 and a body that does not parse as JSON both count as failure; the
    // raw body goes into the message.
    auto [status, body] = loopback_http(port_, "POST", "/_test/" + action, json_dump(args));
    auto parsed = json_parse(body);
    if (status != 200 || !parsed) {
        throw std::runtime_error("test Gitea: control action " + action + " failed (" + std::to_string(status) +
                                 "): " + body);
    }
    return *parsed;
}

Json TestGitea::control(const std::string& action, const Json& args) { return call(action, args); }

std::string TestGitea::add_user(const std::string& login, const std::string& password,
                                const std::string& full_name, const std::string& email) {
    Json args = {{"login", login}, {"password", password}, {"full_name", full_name}, {"email", email}};
    return call("add_user", args).at("token").get<std::string>();
}

std::filesystem::path TestGitea::create_repo(const std::string& owner, const std::string& name,
                                             bool with_initial_commit, const std::string& default_branch) {
    Json args = {{"owner", owner},
                 {"name", name},
                 {"initial_commit", with_initial_commit},
                 {"default_branch", default_branch}};
    return call("create_repo", args).at("path").get<std::string>();
}

std::string TestGitea::clone_url(const std::string& owner, const std::string& repo) const {
    return base_url_ + "/" + owner + "/" + repo + ".git";
}

std::string TestGitea::git_auth_header(const std::string& login, const std::string& token) {
    return "Authorization: Basic " + base64_encode(login + ":" + token);
}

void TestGitea::script(const std::string& method, const std::string& path_regex, int status,
                       const std::string& body, int delay_ms, int times,
                       const std::map<std::string, std::string>& headers) {
    Json args = {{"method", method}, {"path", path_regex}, {"status", status},
                 {"body", body},     {"delay_ms", delay_ms}, {"times", times},
                 {"headers", Json::object()}};
    for (const auto& [k, v] : headers) args["headers"][k] = v;
    call("script", args);
}

void TestGitea::clear_scripts() { call("clear_scripts", Json::object()); }

std::vector<GiteaRequest> TestGitea::requests() {
    std::vector<GiteaRequest> out;
    const Json answer = call("requests", Json::object());
    for (const auto& r : answer.at("requests")) {
        GiteaRequest req;
        req.method = r.at("method").get<std::string>();
        req.path = r.at("path").get<std::string>();
        req.body = r.at("body").get<std::string>();
        for (const auto& [k, v] : r.at("headers").items()) req.headers[k] = v.get<std::string>();
        out.push_back(std::move(req));
    }
    return out;
}

std::vector<GiteaRequest> TestGitea::requests_matching(const std::string& method, const std::string& path_regex) {
    // The whole log is fetched and filtered here. regex_search matches anywhere in the raw path,
    // so "/pulls" selects "/api/v1/repos/equipo/web/pulls?state=open"; an empty method or "*"
    // accepts any method.
    const std::regex re(path_regex);
    std::vector<GiteaRequest> out;
    for (auto& r : requests()) {
        if ((method.empty() || method == "*" || method == r.method) && std::regex_search(r.path, re))
            out.push_back(std::move(r));
    }
    return out;
}

void TestGitea::clear_requests() { call("clear_requests", Json::object()); }

void TestGitea::stop_listening() {
    call("stop_listening", Json::object());
    // Cleared before polling, so every later control call throws even if the wait below runs out.
    listening_ = false;
    // The answer leaves before the socket closes; wait until connecting fails.
    for (int i = 0; i < 200; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connect shows the socket is closed; a successful one means the server still
        // accepts, so the loop sleeps and tries again.
        const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
        close(fd);
        if (refused) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("test Gitea: the server kept listening");
}

}  // namespace nimbrel::test
