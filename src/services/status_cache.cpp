#include "services/status_cache.h"

#include <mutex>
#include <optional>

namespace nimbrel {

void show_notification(AppState& state, const std::string& title, const std::string& body) {
    if (state.ui) state.ui->show_notification(title, body);
}

void note_server_silent(AppState& state, const std::string& project_id) {
    std::lock_guard lock(state.silence_lock);
    state.server_silent[project_id] = std::chrono::steady_clock::now();
}

void note_server_answered(AppState& state, const std::string& project_id) {
    std::lock_guard lock(state.silence_lock);
    state.server_silent.erase(project_id);
}

void note_operation_transfers(AppState& state, const std::string& project_id, const FetchRecord& fetches,
                              bool ended_on_silence) {
    if (ended_on_silence || fetches.found() == FetchRecord::Found::Silent) note_server_silent(state, project_id);
    else if (fetches.found() == FetchRecord::Found::Answered) note_server_answered(state, project_id);
}

std::optional<std::chrono::steady_clock::time_point> server_silent_since(AppState& state,
                                                                          const std::string& project_id) {
    std::lock_guard lock(state.silence_lock);
    auto it = state.server_silent.find(project_id);
    if (it == state.server_silent.end()) return std::nullopt;
    return it->second;
}

bool update_project_status(AppState& state, const GitIdentity& identity, const Project& project, bool fetch,
                           bool notify) {
    RepoStatus status;
    {
        auto hold = state.git_lock.hold(project.path);
        // Recomputed without the server, the status of a project whose last
        // transfer found the server silent must not read as connected.
        const bool silent_before = !fetch && server_silent_since(state, project.id).has_value();
        status = compute_status(identity, project.path, fetch, silent_before);
        // Noted before the working copy is free, so that an operation that
        // waited for it learns what this fetch found (the silence lock is a
        // leaf: nothing is waited for under it).
        if (status.silent) note_server_silent(state, project.id);
        else if (fetch && status.online) note_server_answered(state, project.id);
    }
    const bool found_silent = status.silent;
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
    if (notify && before && *before != now) {
        if (now == StatusLight::Azul) show_notification(state, project.name, "Hay novedades en el servidor.");
        if (now == StatusLight::Rojo) show_notification(state, project.name, "Este proyecto necesita tu atención.");
    }
    return found_silent;
}

Result<RepoStatus> cached_status(AppState& state, const std::string& project_id) {
    std::lock_guard lock(state.status_lock);
    auto it = state.status_cache.find(project_id);
    if (it == state.status_cache.end()) return fail(kStatusPendingMessage);
    return it->second;
}

}  // namespace nimbrel
