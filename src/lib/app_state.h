#pragma once
// The desktop program's one shared state, built once at start-up and kept for
// the process lifetime. Every field has its own lock, held only while data is
// copied in or out (the Config lock also across a store write). No git or HTTP
// call runs under any lock, and the git lock is never held with another one but
// the silence lock, which is held for a single note and under which nothing is
// waited for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "git/status.h"
#include "gitea/pulls.h"
#include "lib/git_lock.h"
#include "lib/store.h"
#include "lib/ui_host.h"
#include "util/http.h"

namespace nimbrel {

// The open review request of a project's working version.
struct ProjectReview {
    std::int64_t number = 0;
    std::string title;
    std::string state;  // "open", "closed" or "merged"
    std::string headSha;
    std::uint32_t approvals = 0;
    std::uint32_t required = 0;
    bool changesRequested = false;
    bool mergeable = false;
    bool canMerge = false;
    std::vector<UserInfo> reviewers;
    bool operator==(const ProjectReview&) const = default;
};

struct AppState {
    AppState(std::filesystem::path store_path, std::shared_ptr<HttpClient> http, Config config,
             std::shared_ptr<UiHost> ui = nullptr)
        : store_path(std::move(store_path)), http(std::move(http)), config(std::move(config)),
          ui(std::move(ui)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path store_path;
    const std::shared_ptr<HttpClient> http;

    std::mutex config_lock;
    Config config;

    // Project id -> last computed status.
    std::mutex status_lock;
    std::map<std::string, RepoStatus> status_cache;

    // Project id -> open review request of its working version.
    std::mutex review_lock;
    std::map<std::string, ProjectReview> review_cache;

    // Review requests that wait for the user.
    std::mutex pending_lock;
    std::vector<ReviewRequestItem> pending_reviews;

    // "{owner}/{repo}#{number}" of the review requests already announced.
    std::mutex review_keys_lock;
    std::set<std::string> review_keys;

    // Held, for its working copy, by every git operation that changes a
    // working copy or computes a status.
    GitLock git_lock;

    // Project id -> when a transfer of the project last found the server
    // silent (it accepted the connection and then sent nothing); dropped once
    // a transfer of the project reaches the server again.
    std::mutex silence_lock;
    std::map<std::string, std::chrono::steady_clock::time_point> server_silent;

    std::mutex last_refresh_lock;
    std::optional<std::chrono::steady_clock::time_point> last_refresh;

    // The desktop; none in the command-line interface and in most tests.
    const std::shared_ptr<UiHost> ui;
};

// A copy of the Config, taken under its lock.
Config config_snapshot(AppState& state);

}  // namespace nimbrel
