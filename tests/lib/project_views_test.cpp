/*
 * Tests how the configured projects are joined with the per-project status and review caches into
 * views, and how those views become JSON and tray lights. It also covers how a "projects changed"
 * announcement is handed to the host's main thread instead of running at once, and how a project
 * is looked up by exact id or by owner and repository. Each test builds an AppState over a
 * database path that does not exist, fills its caches directly, and checks what the library
 * functions return or what reached FakeHost.
 */
#include "lib/project_views.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "lib/activity.h"
#include "lib/app_state.h"
#include "support/temp_env.h"

namespace nimbrel {
namespace {

// Builds a project whose id is "owner/repo", with repo as both name and repo, a clone URL under
// git.example and the working folder /p/<repo>; for example ("o", "uno") gives id "o/uno" and path
// "/p/uno".
Project project(const std::string& owner, const std::string& repo) {
    return Project{owner + "/" + repo, repo, owner, repo, "https://git.example/" + owner + "/" + repo, "/p/" + repo};
}

// Sets only the fields these tests compare; default_branch is always "main", so status(…, "main",
// true) describes a project sitting on its default branch.
RepoStatus status(StatusLight light, const std::string& branch, bool on_default) {
    RepoStatus s;
    s.light = light;
    s.branch = branch;
    s.on_default = on_default;
    s.default_branch = "main";
    return s;
}

// A desktop stand-in: closures wait until the test runs them, as a busy main
// thread would; emitted events and tray updates are recorded.
class FakeHost : public UiHost {
public:
    // Keeps the event name in log and its serialized payload in payloads, so the order of desktop
    // calls and each list that was sent can both be checked.
    void emit(const std::string& event, const Json& payload) override {
        log.push_back("emit " + event);
        payloads.push_back(json_dump(payload));
    }
    // Lights are written as digits with no separator, then the count: lights {0, 3} with count 3
    // give "tray 03 3", and an empty list with count 0 gives "tray  0" with two spaces.
    void update_tray(const std::vector<int>& lights, std::size_t count) override {
        std::string l;
        for (int x : lights) l += std::to_string(x);
        log.push_back("tray " + l + " " + std::to_string(count));
    }
    void show_notification(const std::string&, const std::string&) override {}
    // Only queues the closure, so nothing reaches log or payloads until run_queued; the mutex is
    // needed because the tests post from other threads.
    void run_on_main(std::function<void()> fn) override {
        std::lock_guard lock(m);
        queued.push_back(std::move(fn));
    }
    // Swaps the queue out under the lock and runs the closures after releasing it, so a closure
    // that posts more work cannot deadlock on m, and that work waits for the next call.
    void run_queued() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(m);
            now.swap(queued);
        }
        for (auto& fn : now) fn();
    }
    std::mutex m;
    std::deque<std::function<void()>> queued;
    std::vector<std::string> log;
    std::vector<std::string> payloads;
};

// Checks the key order of a view's JSON, that a review cached for an id not in the config is
// dropped, and that a project with nothing cached gets null status and review.
TEST(ProjectViews, JsonFormWithAndWithoutStatusAndReview) {
    test::TempEnv env;
    Config config;
    config.projects = {project("o", "uno"), project("o", "dos")};
    AppState state("/nonexistent/nimbrel.db", nullptr, config);
    // An empty view list serializes to an empty JSON array, not to null.
    EXPECT_EQ(json_dump(write_project_views({})), "[]");

    state.status_cache["o/uno"] = status(StatusLight::Azul, "mejora", false);
    ProjectReview review{7, "Mejora", "open", "abc", 1, 2, false, true, true, {{"luis", "Luis"}, {"eva", ""}}};
    state.review_cache["o/uno"] = review;
    state.review_cache["o/fuera"] = review;  // not configured: not shown

    auto views = project_views(state);
    ASSERT_EQ(views.size(), 2u);
    Json j = write_project_views(views);
    std::vector<std::string> keys;
    // The keys are compared in the order the object yields them, so this fails if they come out in
    // any other order.
    for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "owner", "repo", "cloneUrl", "path", "status", "review"}));
    EXPECT_EQ(j[0]["status"]["light"], "azul");
    EXPECT_EQ(json_dump(j[0]["review"]),
              R"({"number":7,"title":"Mejora","state":"open","headSha":"abc","approvals":1,"required":2,)"
              R"("changesRequested":false,"mergeable":true,"canMerge":true,)"
              R"("reviewers":[{"login":"luis","fullName":"Luis"},{"login":"eva","fullName":""}]})");
    EXPECT_TRUE(j[1]["status"].is_null());
    EXPECT_TRUE(j[1]["review"].is_null());
    // Only "o/uno" has a cached status, so two views give a single light; a project with no status
    // adds none.
    EXPECT_EQ(view_lights(views), std::vector<int>{2});
}

// Checks that each announcement builds its list only when its queued closure runs on the main
// thread, not when it is announced.
TEST(ProjectViews, AnnouncementBuildsTheListWhenItRunsOnTheMainThread) {
    test::TempEnv env;
    auto host = std::make_shared<FakeHost>();
    Config config;
    config.projects = {project("o", "uno"), project("o", "dos"), project("o", "tres")};
    AppState state("/nonexistent/nimbrel.db", nullptr, config, host);

    state.status_cache["o/uno"] = status(StatusLight::Verde, "main", true);
    // Called from a thread that is not the main thread and joined, so this call can only queue a
    // closure on the host.
    std::thread a([&] { emit_projects_changed(state); });
    a.join();
    // A later change, announced from another thread, lands before the main
    // thread gets round to the first announcement.
    std::thread b([&] {
        {
            // The cache is written under status_lock, as any thread that changes it while closures
            // may be reading it must do.
            std::lock_guard lock(state.status_lock);
            state.status_cache["o/tres"] = status(StatusLight::Rojo, "x", false);
        }
        emit_projects_changed(state);
    });
    b.join();
    EXPECT_TRUE(host->log.empty());  // nothing touches the desktop off the main thread
    host->run_queued();

    // Both closures run only now, after the second change, so both build their lists from the same
    // cache and send equal payloads; the tray shows two lights, one for uno and one for tres, with
    // count 3 for the three projects.
    ASSERT_EQ(host->payloads.size(), 2u);
    // No announcement shows a list older than the one before it.
    EXPECT_EQ(host->payloads[0], host->payloads[1]);
    EXPECT_EQ(host->log, (std::vector<std::string>{"tray 03 3", "emit projects-changed", "tray 03 3",
                                                   "emit projects-changed"}));
    EXPECT_NE(host->payloads[1].find(R"("light":"rojo")"), std::string::npos);
}

// With no projects the tray gets an empty light list and a count of 0, and the payload is "[]"; an
// AppState built without a host must still accept the announcement.
TEST(ProjectViews, EmptyListAndNoDesktop) {
    test::TempEnv env;
    auto host = std::make_shared<FakeHost>();
    AppState state("/nonexistent/nimbrel.db", nullptr, Config{}, host);
    emit_projects_changed(state);
    host->run_queued();
    EXPECT_EQ(host->log, (std::vector<std::string>{"tray  0", "emit projects-changed"}));
    EXPECT_EQ(host->payloads, std::vector<std::string>{"[]"});

    AppState headless("/nonexistent/nimbrel.db", nullptr, Config{});
    emit_projects_changed(headless);  // the command-line interface: nothing to show, nothing fails
}

// find_project compares ids exactly, while find_project_by_repo ignores case, also for non-ASCII
// letters such as Á and Σ.
TEST(ProjectViews, FindProjectByIdIsExactByRepoIgnoresCase) {
    test::TempEnv env;
    Config config;
    config.projects = {project("Equipo", "Web"), project("ÁREA", "ΟΔΟΣ")};
    AppState state("/nonexistent/nimbrel.db", nullptr, config);

    EXPECT_EQ(find_project(state, "Equipo/Web").value().repo, "Web");
    EXPECT_EQ(find_project(state, "equipo/web").error(), "No se encuentra el proyecto.");
    // An empty id matches no project and gives the same message as an id with the wrong case.
    EXPECT_EQ(find_project(state, "").error(), "No se encuentra el proyecto.");

    const std::vector<std::tuple<std::string, std::string, std::string>> found = {
        {"equipo", "WEB", "Equipo/Web"},
        {"área", "οδος", "ÁREA/ΟΔΟΣ"},  // final sigma folds like the configured capital
    };
    for (const auto& [owner, repo, id] : found) {
        Project p = find_project_by_repo(state, owner, repo);
        EXPECT_EQ(p.id, id) << owner << "/" << repo;
        EXPECT_FALSE(p.path.empty());
    }

    // When nothing matches, the project is built from the owner and repo exactly as asked, with an
    // empty clone URL and an empty path.
    Project unknown = find_project_by_repo(state, "Otro", "Repo");
    EXPECT_EQ(unknown, (Project{"Otro/Repo", "Repo", "Otro", "Repo", "", ""}));
}

// new_project_event copies the kind and the id and takes the working branch from the cached
// status: "principal" when the project is on its default branch, the branch name otherwise, and an
// empty string when nothing is cached.
TEST(ProjectViews, ProjectEventTakesTheWorkingVersionFromTheCache) {
    test::TempEnv env;
    AppState state("/nonexistent/nimbrel.db", nullptr, Config{});
    state.status_cache["o/main"] = status(StatusLight::Verde, "main", true);
    state.status_cache["o/rama"] = status(StatusLight::Amarillo, "mi-mejora", false);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"o/main", "principal"}, {"o/rama", "mi-mejora"}, {"o/nuevo", ""}};
    for (const auto& [id, branch] : cases) {
        ActivityEvent e = new_project_event(state, "subir", id);
        EXPECT_EQ(e.tipo, "subir");
        EXPECT_EQ(e.proyecto, id);
        EXPECT_EQ(e.versionTrabajo, branch) << id;
    }
}

}  // namespace
}  // namespace nimbrel
