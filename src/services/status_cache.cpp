#include "services/status_cache.h"

#include <mutex>
#include <optional>

namespace nimbrel {

void show_notification(AppState& state, const std::string& title, const std::string& body) {
    if (state.ui) state.ui->show_notification(title, body);
}

void update_project_status(AppState& state, const GitIdentity& identity, const Project& project, bool fetch,
                           bool notify) {
    RepoStatus status;
    {
        std::lock_guard lock(state.git_lock);
        status = compute_status(identity, project.path, fetch);
    }
    std::optional<StatusLight> before;
    const StatusLight now = status.light;
    {
        std::lock_guard lock(state.status_lock);
        auto it = state.status_cache.find(project.id);
        if (it != state.status_cache.end()) {
            before = it->second.light;
            it->second = std::move(status);
        } else {
            state.status_cache.emplace(project.id, std::move(status));
        }
    }
    // Only a change against a stored light is news: the first status after
    // start or after signing in again announces nothing.
    if (!notify || !before || *before == now) return;
    if (now == StatusLight::Azul) show_notification(state, project.name, "Hay novedades en el servidor.");
    if (now == StatusLight::Rojo) show_notification(state, project.name, "Este proyecto necesita tu atención.");
}

Result<RepoStatus> cached_status(AppState& state, const std::string& project_id) {
    std::lock_guard lock(state.status_lock);
    auto it = state.status_cache.find(project_id);
    if (it == state.status_cache.end()) return fail(kStatusPendingMessage);
    return it->second;
}

}  // namespace nimbrel
