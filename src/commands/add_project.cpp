/*
 * Adds a server repository to the user's project list and clones it into a folder named after the
 * repository. add_project reads the arguments into a Project. add_new_project then checks, in
 * order, that the project is not already listed, that a session exists, that the folder name is
 * usable and that the clone URL has the configured server's origin. Only after that does it run
 * the clone job. The project is appended to the configuration and saved under config_lock after a
 * second duplicate check, and a status job then updates the project and tells the UI.
 * list_remote_repos stands apart: it searches the server for repositories matching a query.
 */
#include <filesystem>
#include <memory>
#include <system_error>

#include "commands/bodies.h"
#include "commands/jobs.h"
#include "git/clone.h"
#include "git/history.h"
#include "gitea/account.h"
#include "lib/gitea_session.h"
#include "lib/store.h"
#include "util/build_config.h"
#include "util/http.h"
#include "util/text.h"

namespace nimbrel::cmd {

namespace fs = std::filesystem;

namespace {

// Prefix of a failure that asks the user whether to reuse a folder that already holds files; the
// folder path follows the prefix.
constexpr const char* kFolderWithFiles = "CARPETA_CON_ARCHIVOS:";
constexpr const char* kBadTarget = "La carpeta de destino no es válida.";
constexpr const char* kAlreadyListed = "Ese proyecto ya está en tu lista.";
constexpr const char* kForeignAddress = "La dirección del proyecto no es de tu servidor.";

bool already_listed(AppState& state, const std::string& id) {
    std::lock_guard lock(state.config_lock);
    for (const auto& project : state.config.projects)
        if (project.id == id) return true;
    return false;
}

// The token goes with every request to the server, so git may clone only from
// the server the user signed in to.
bool under_server(const std::string& clone_url) {
    // Compares the origins url_origin reads; a clone URL whose origin cannot be read is refused.
    const auto clone = url_origin(clone_url);
    return clone && clone == url_origin(gitea_base_url());
}

// The repository name becomes a folder inside `parent`: it must name exactly
// one new entry there.
bool valid_folder_name(const std::string& repo) {
    // "web" passes, while "", ".", "..", "a/b" and a name holding a NUL byte fail; a backslash is
    // still allowed.
    return !repo.empty() && repo != "." && repo != ".." && repo.find('/') == std::string::npos &&
           repo.find('\0') == std::string::npos;
}

Status clone_job(AppState& state, const GitIdentity& identity, const std::string& folder,
                 const std::string& clone_url, bool reuse) {
    // clone_clear_stale_history runs first, and its failure ends the job; a folder that already
    // has a git directory then counts as success without being touched.
    if (auto cleared = clone_clear_stale_history(identity, folder, clone_url); !cleared) return cleared;
    if (has_git_dir(folder)) return {};
    const bool has_files = folder_has_files(folder);
    if (has_files && !reuse) return fail(std::string(kFolderWithFiles) + folder);
    // The folder's git lock is held only around the clone or the relink, after the checks above.
    auto hold = state.git_lock.hold(folder);
    // The path is parent/repo, so an empty "parent" argument leaves just the repo name, whose
    // parent is empty and which is refused.
    const fs::path parent = fs::path(folder).parent_path();
    if (parent.empty()) return fail(kBadTarget);
    // With files present and reuse allowed, the folder is relinked instead of cloned; an empty or
    // missing folder is cloned.
    return has_files ? relink_project(identity, parent, folder, clone_url)
                     : clone_project(identity, parent, folder, clone_url);
}

struct NewProject {
    Project project;
    bool reuse = false;
};

Result<NewProject> read_new_project(const Args& args) {
    // The five texts are required and read in order, and the first missing one fails; "reuse" is
    // optional and defaults to false. The id is fullName, the name and repo are both the repo
    // text, and the path is parent joined with repo.
    auto full_name = args.text("fullName");
    if (!full_name) return full_name.failure();
    auto owner = args.text("owner");
    if (!owner) return owner.failure();
    auto repo = args.text("repo");
    if (!repo) return repo.failure();
    auto clone_url = args.text("cloneUrl");
    if (!clone_url) return clone_url.failure();
    auto parent = args.text("parent");
    if (!parent) return parent.failure();
    auto reuse = args.optional_bool("reuse");
    if (!reuse) return reuse.failure();
    Project project;
    project.id = *full_name;
    project.name = *repo;
    project.owner = *owner;
    project.repo = *repo;
    project.cloneUrl = *clone_url;
    project.path = (fs::path(*parent) / *repo).string();
    return NewProject{std::move(project), reuse->value_or(false)};
}

// Clones and registers; the failure text is the command's.
Task<Status> add_new_project(std::shared_ptr<AppState> state, NewProject added) {
    // The reference points into `added`, which lives in the coroutine frame, so it stays valid
    // across the awaits below.
    const Project& project = added.project;
    // The cheap checks come before any git work; already_listed takes config_lock only for its
    // scan.
    if (already_listed(*state, project.id)) co_return fail(kAlreadyListed);
    auto session = require_session(*state);
    if (!session) co_return session.failure();
    if (!valid_folder_name(project.repo)) co_return fail(kBadTarget);
    if (!under_server(project.cloneUrl)) co_return fail(kForeignAddress);

    // The job captures copies of the state pointer, identity, folder and URL, not references into
    // this frame.
    auto clone = [state, identity = git_identity(*session), folder = project.path, url = project.cloneUrl,
                  reuse = added.reuse] { return clone_job(*state, identity, folder, url, reuse); };
    Status cloned = co_await run_job("clone_job", std::move(clone));
    if (!cloned) co_return cloned;

    {
        // Checked again: two adds of one repository may have overlapped.
        std::lock_guard lock(state->config_lock);
        for (const auto& existing : state->config.projects)
            if (existing.id == project.id) co_return fail(kAlreadyListed);
        state->config.projects.push_back(project);
        if (auto saved = save_config(state->store_path, state->config); !saved) co_return saved.failure();
    }

    // Runs after config_lock is released; the job always answers true, so update_project_status
    // and emit_projects_changed add no failure here.
    auto status_job = [state, identity = git_identity(*session), project] {
        update_project_status(*state, identity, project, false, false);
        emit_projects_changed(*state);
        return true;
    };
    auto settled = co_await run_job("project_status_job", std::move(status_job));
    if (!settled) co_return settled.failure();
    co_return Status{};
}

}  // namespace

Task<Answer> list_remote_repos(std::shared_ptr<AppState> state, Args args) {
    auto query = args.text("query");
    if (!query) co_return query.failure();
    auto client = gitea_client_from_state(*state);
    if (!client) co_return client.failure();
    auto search = [&] { return search_repos(*client, *query); };
    auto repos = co_await run_blocking(search);
    if (!repos) co_return repos.failure();
    Json list = Json::array();
    for (const auto& repo : *repos) list.push_back(remote_repo_to_json(repo));
    co_return answer_json(list);
}

Task<Answer> add_project(std::shared_ptr<AppState> state, Args args) {
    auto added = read_new_project(args);
    if (!added) co_return added.failure();
    // The event is made before the add; it is recorded after success or after any failure except
    // the folder-with-files question.
    ActivityEvent event = new_event("proyecto_anadido");
    event.proyecto = added->project.id;
    Status outcome = co_await add_new_project(state, std::move(added).value());
    if (!outcome) {
        // The folder-with-files answer is a question to the user, not a failure.
        if (!outcome.error().starts_with(kFolderWithFiles)) record_event(*state, event_with_error(event, outcome.error()));
        co_return outcome.failure();
    }
    // Answers the full project views, built from the state that now holds the new project.
    Answer answer = answer_json(write_project_views(project_views(*state)));
    record_event(*state, std::move(event));
    co_return answer;
}

}  // namespace nimbrel::cmd
