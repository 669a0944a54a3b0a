/*
 * Assembles the window's project list from three separately locked parts of AppState, then turns
 * it into JSON for the page and light codes for the tray. project_views takes the snapshot, the
 * to_json overloads and write_project_views serialise it, and emit_projects_changed runs both on
 * the main thread. The lookups search Config's project list, by exact id or by owner and
 * repository ignoring case.
 */
#include "lib/project_views.h"

#include <mutex>

#include "lib/app_state.h"
#include "util/text.h"

namespace nimbrel {

Json write_user_info(const UserInfo& user) {
    Json j = Json::object();
    j["login"] = user.login;
    j["fullName"] = user.fullName;
    return j;
}

Json to_json(const ProjectReview& r) {
    Json j = Json::object();
    j["number"] = r.number;
    j["title"] = r.title;
    j["state"] = r.state;
    j["headSha"] = r.headSha;
    j["approvals"] = r.approvals;
    j["required"] = r.required;
    j["changesRequested"] = r.changesRequested;
    j["mergeable"] = r.mergeable;
    j["canMerge"] = r.canMerge;
    Json reviewers = Json::array();
    for (const auto& u : r.reviewers) reviewers.push_back(write_user_info(u));
    j["reviewers"] = std::move(reviewers);
    return j;
}

Json to_json(const ProjectView& v) {
    Json j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["owner"] = v.owner;
    j["repo"] = v.repo;
    j["cloneUrl"] = v.cloneUrl;
    j["path"] = v.path;
    // A project with no cached status or review yet gets null for that key.
    j["status"] = v.status ? to_json(*v.status) : Json(nullptr);
    j["review"] = v.review ? to_json(*v.review) : Json(nullptr);
    return j;
}

Json write_project_views(const std::vector<ProjectView>& views) {
    Json list = Json::array();
    for (const auto& v : views) list.push_back(to_json(v));
    return list;
}

std::vector<ProjectView> project_views(AppState& state) {
    std::vector<Project> projects;
    {
        std::lock_guard lock(state.config_lock);
        // Each part is copied under its own lock, which is released before the next is taken, so
        // no two locks are held at once; the three copies may come from slightly different
        // moments.
        projects = state.config.projects;
    }
    std::map<std::string, RepoStatus> statuses;
    {
        std::lock_guard lock(state.status_lock);
        statuses = state.status_cache;
    }
    std::map<std::string, ProjectReview> reviews;
    {
        std::lock_guard lock(state.review_lock);
        reviews = state.review_cache;
    }
    std::vector<ProjectView> views;
    views.reserve(projects.size());
    for (auto& p : projects) {
        // p belongs to the local copy, so its fields are moved; the id is copied and then used, as
        // v.id, to look up both caches.
        ProjectView v{p.id, std::move(p.name), std::move(p.owner), std::move(p.repo), std::move(p.cloneUrl),
                      std::move(p.path), std::nullopt, std::nullopt};
        if (auto it = statuses.find(v.id); it != statuses.end()) v.status = it->second;
        if (auto it = reviews.find(v.id); it != reviews.end()) v.review = it->second;
        views.push_back(std::move(v));
    }
    return views;
}

std::vector<int> view_lights(const std::vector<ProjectView>& views) {
    std::vector<int> lights;
    for (const auto& v : views) {
        // Views without a status give no light, so this list may be shorter than the views;
        // update_tray therefore also gets the view count.
        if (v.status) lights.push_back(static_cast<int>(v.status->light));
    }
    return lights;
}

void emit_projects_changed(AppState& state) {
    if (!state.ui) return;
    // The list is built on the main thread when the closure runs, not here:
    // announcements from several threads then reach the window in the order
    // they run, each newer than the one before.
    AppState* s = &state;
    state.ui->run_on_main([s] {
        const auto views = project_views(*s);
        s->ui->update_tray(view_lights(views), views.size());
        s->ui->emit("projects-changed", write_project_views(views));
    });
}

Result<Project> find_project(const Config& config, const std::string& id) {
    for (const auto& p : config.projects) {
        // With duplicate ids the first project wins.
        if (p.id == id) return p;
    }
    return fail("No se encuentra el proyecto.");
}

Result<Project> find_project(AppState& state, const std::string& id) {
    std::lock_guard lock(state.config_lock);
    return find_project(state.config, id);
}

Project find_project_by_repo(const Config& config, const std::string& owner, const std::string& repo) {
    const std::string key = owner + "/" + repo;
    const std::string wanted = to_lower(key);
    for (const auto& p : config.projects) {
        // Both sides are lowercased, so owner Acme and repository Web give the key Acme/Web, which
        // matches an id stored as acme/web.
        if (to_lower(p.id) == wanted) return p;
    }
    // The fallback's id keeps the caller's case, Acme/Web in that example, not the lowercased
    // comparison key.
    return Project{key, repo, owner, repo, "", ""};
}

Project find_project_by_repo(AppState& state, const std::string& owner, const std::string& repo) {
    std::lock_guard lock(state.config_lock);
    return find_project_by_repo(state.config, owner, repo);
}

}  // namespace nimbrel
