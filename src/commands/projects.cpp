#include <sys/wait.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "commands/bodies.h"
#include "commands/jobs.h"
#include "commands/opening.h"
#include "lib/activity.h"
#include "lib/app_state.h"
#include "lib/project_views.h"
#include "services/refresh.h"
#include "util/os_error.h"
#include "util/program_file.h"

namespace nimbrel {

namespace {

constexpr const char* kFolderDialogTitle = "¿Dónde quieres guardar tus proyectos?";

Answer views_answer(AppState& state) { return answer_json(write_project_views(project_views(state))); }

// Starts the desktop's opener on `folder` without waiting for it; its exit is
// collected in the background so it leaves no zombie.
Status start_opener(const std::string& folder) {
    auto file = find_program_file("xdg-open");
    if (!file.ok()) return fail("No se pudo abrir la carpeta: " + os_error_words(file.error()));
    // In the home folder: the opener reads launchers and settings relative to
    // its own folder, which must not be a project's.
    auto started = start_program(*file, {"xdg-open", folder});
    if (!started.ok()) return fail("No se pudo abrir la carpeta: " + os_error_words(started.error()));
    std::thread([pid = *started] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

// The desktop's folder chooser, waited for on a blocking worker so neither the
// runtime's workers nor the event loop wait for the user.
std::optional<std::string> folder_dialog_job(AppState& state) {
    if (!state.ui) return std::nullopt;
    auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = chosen->get_future();
    state.ui->pick_folder(kFolderDialogTitle,
                          [chosen](std::optional<std::string> folder) { chosen->set_value(std::move(folder)); });
    chosen.reset();
    return answer.get();
}

}  // namespace

namespace cmd {

Answer list_projects(AppState& state, const Args&) { return views_answer(state); }

Answer remove_project(AppState& state, const Args& args) {
    auto id = args.text("id");
    if (!id) return id.failure();
    record_event(state, event_with_project(new_event("proyecto_quitado"), *id));
    {
        std::lock_guard lock(state.config_lock);
        std::erase_if(state.config.projects, [&](const Project& p) { return p.id == *id; });
        if (auto saved = save_config(state.store_path, state.config); !saved) return saved.failure();
        std::lock_guard status_lock(state.status_lock);
        state.status_cache.erase(*id);
    }
    {
        std::lock_guard lock(state.silence_lock);
        state.server_silent.erase(*id);
    }
    emit_projects_changed(state);
    return views_answer(state);
}

Answer open_folder(AppState& state, const Args& args) {
    auto project = open_project(state, args);
    if (!project) return project.failure();
    if (auto started = start_opener(project->path); !started) return started.failure();
    return answer_null();
}

Task<Answer> refresh_now(std::shared_ptr<AppState> state, Args) {
    co_await refresh_all(state, true);
    co_return views_answer(*state);
}

Task<Answer> pick_folder(std::shared_ptr<AppState> state, Args) {
    auto job = [&state] { return folder_dialog_job(*state); };
    auto folder = co_await run_job("pick_folder", std::move(job));
    if (!folder) co_return folder.failure();
    co_return answer_json(*folder ? Json(**folder) : Json(nullptr));
}

}  // namespace cmd
}  // namespace nimbrel
