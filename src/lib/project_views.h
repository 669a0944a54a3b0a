#pragma once
// The project list the window shows: every configured project joined with its
// cached status and open review request, and the two project lookups.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/status.h"
#include "gitea/client.h"
#include "lib/app_state.h"
#include "lib/store.h"
#include "util/json.h"
#include "util/result.h"

namespace nimbrel {

struct ProjectView {
    std::string id;
    std::string name;
    std::string owner;
    std::string repo;
    std::string cloneUrl;
    std::string path;
    std::optional<RepoStatus> status;
    std::optional<ProjectReview> review;
};

// {"login", "fullName"}.
Json write_user_info(const UserInfo& user);
Json to_json(const ProjectReview& review);
Json to_json(const ProjectView& view);
// The JSON array of the views, in list order ("[]" when empty).
Json write_project_views(const std::vector<ProjectView>& views);

// A snapshot of the views: Config, status cache and review cache, each copied
// under its own short lock in that order.
std::vector<ProjectView> project_views(AppState& state);

// The light codes (0 verde .. 4 gris) of the views that carry a status, in order.
std::vector<int> view_lights(const std::vector<ProjectView>& views);

// Builds the views, updates the tray and emits "projects-changed", all in one
// closure on the main thread, so the last list built is the last one shown.
// Does nothing without a desktop host.
void emit_projects_changed(AppState& state);

// The project with exactly this id, or "No se encuentra el proyecto.".
Result<Project> find_project(AppState& state, const std::string& id);
Result<Project> find_project(const Config& config, const std::string& id);

// The project whose id matches "{owner}/{repo}" ignoring case (full Unicode),
// else a new Project of the owner and repository with empty cloneUrl and path.
Project find_project_by_repo(AppState& state, const std::string& owner, const std::string& repo);
Project find_project_by_repo(const Config& config, const std::string& owner, const std::string& repo);

}  // namespace nimbrel
