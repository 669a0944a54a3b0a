#include "services/refresh.h"

#include <mutex>

#include "lib/gitea_session.h"
#include "lib/project_views.h"
#include "lib/session.h"
#include "services/reviews.h"

namespace nimbrel {

void refresh_statuses_job(AppState& state) {
    auto session = require_session(state);
    if (!session) return;
    const GitIdentity identity = git_identity(*session);
    for (const auto& project : config_snapshot(state).projects) {
        // A server that stopped answering is shown at once, not after every
        // other project has waited for it too.
        if (update_project_status(state, identity, project, true, true)) emit_projects_changed(state);
    }
    emit_projects_changed(state);
}

Task<void> refresh_all(std::shared_ptr<AppState> state, bool notify) {
    {
        std::lock_guard lock(state->last_refresh_lock);
        state->last_refresh = std::chrono::steady_clock::now();
    }
    try {
        auto job = [&state] { refresh_statuses_job(*state); };
        co_await run_blocking(std::move(job));
    } catch (...) {
        // A broken status pass still lets the review half run.
    }
    auto client = gitea_client_from_state(*state);
    if (!client) co_return;
    for (auto& project : config_snapshot(*state).projects)
        co_await refresh_project_review(state, *client, std::move(project), notify);
    co_await watch_review_requests(state, *client, notify);
    emit_projects_changed(*state);
}

Task<void> refresh_after_login(std::shared_ptr<AppState> state) { co_await refresh_all(std::move(state), true); }

Task<void> tray_refresh(std::shared_ptr<AppState> state) { co_await refresh_all(std::move(state), true); }

namespace {

bool stopped(const RefreshLoopTiming& timing) { return timing.stop && timing.stop->load(); }

// Whole units of `unit` since the last refresh began; 0 when none is noted.
std::uint64_t elapsed_units(AppState& state, std::chrono::milliseconds unit) {
    std::lock_guard lock(state.last_refresh_lock);
    if (!state.last_refresh) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now < *state.last_refresh) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_refresh);
    return static_cast<std::uint64_t>(ms.count() / unit.count());
}

}  // namespace

Task<void> refresh_loop(std::shared_ptr<AppState> state, RefreshLoopTiming timing) {
    co_await refresh_all(state, true);
    // A second is a sixtieth of the timing's minute; the program counts in
    // whole seconds, fractions dropped.
    const auto second = std::max(std::chrono::milliseconds(1), timing.minute / 60);
    while (!stopped(timing)) {
        co_await sleep_for(timing.tick);
        if (stopped(timing)) break;
        const std::uint32_t minutes = config_snapshot(*state).refresh_minutes.value_or(2);
        if (minutes == 0) continue;
        if (elapsed_units(*state, second) < static_cast<std::uint64_t>(minutes) * 60) continue;
        co_await refresh_all(state, true);
    }
}

}  // namespace nimbrel
