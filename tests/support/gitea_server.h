#pragma once
// The test Gitea server (tests/support/gitea_server.py) run as a child process
// for one test: REST answers shaped like Gitea's, git over smart HTTP for real
// bare repositories, scripted answers and a log of the requests it received.
//
// Failures of the wrapper itself (the server does not start, a control call is
// refused) throw std::runtime_error: the test then fails with that text.
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/json.h"

#include "support/script_server.h"

namespace nimbrel::test {

// One request as the server received it.
struct GiteaRequest {
    std::string method;
    std::string path;                            // raw path with the query, exactly as sent
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& lower_name) const;
};

class TestGitea {
public:
    // Starts the server on a free port of 127.0.0.1 with its repositories under
    // `root` (a fresh temporary folder when empty).
    explicit TestGitea(std::filesystem::path root = {});
    ~TestGitea();
    TestGitea(const TestGitea&) = delete;
    TestGitea& operator=(const TestGitea&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    const std::string& base_url() const { return base_url_; }
    int port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }

    // Adds a user and answers an access token made for it.
    std::string add_user(const std::string& login, const std::string& password,
                         const std::string& full_name = "", const std::string& email = "");
    // Creates <root>/<owner>/<name>.git; with an initial commit (a README.md) on
    // `default_branch` unless `with_initial_commit` is false. Answers the path.
    std::filesystem::path create_repo(const std::string& owner, const std::string& name,
                                      bool with_initial_commit = true,
                                      const std::string& default_branch = "main");
    // The address git clones from: base_url + "/owner/repo.git".
    std::string clone_url(const std::string& owner, const std::string& repo) const;
    // "Authorization: Basic base64(login:token)", the header git must send.
    static std::string git_auth_header(const std::string& login, const std::string& token);

    // The next `times` requests whose method matches (empty or "*" = any) and
    // whose raw path (with query) contains a match of `path_regex` get this
    // answer after `delay_ms`. `times` <= 0 answers every such request. Status 0
    // only delays: the request is then answered as usual.
    void script(const std::string& method, const std::string& path_regex, int status,
                const std::string& body = "", int delay_ms = 0, int times = 1,
                const std::map<std::string, std::string>& headers = {});
    void clear_scripts();

    // The requests received so far (control calls excluded), oldest first.
    std::vector<GiteaRequest> requests();
    // The logged requests whose method matches and whose raw path contains a
    // match of `path_regex`.
    std::vector<GiteaRequest> requests_matching(const std::string& method, const std::string& path_regex);
    void clear_requests();

    // Any control action ("set_repo", "set_branch", "create_pull", "add_review",
    // "set_pull", "commit", "add_run", "set_run", "set_job", "advance_runs",
    // "runs", "set_defaults", "set_user", "add_token", "state"): POST
    // /_test/<action> with `args`, answering the server's JSON.
    Json control(const std::string& action, const Json& args = Json::object());

    // Closes the listening socket and every open connection: from now on
    // connections are refused. The control plane is gone too.
    void stop_listening();

private:
    void shut_down();
    Json call(const std::string& action, const Json& args);

    std::filesystem::path root_;
    bool own_root_ = false;
    ScriptServer process_;
    int port_ = 0;
    std::string base_url_;
    bool listening_ = true;
};

}  // namespace nimbrel::test
