#pragma once
// The refresh cycle of the desktop program: every project's light and review
// request kept current in the background, and the window told after each pass.
//
// Only the refresh cycle (refresh_loop, refresh_after_login, tray_refresh and
// the refresh_now command, all through refresh_all) fetches and notifies; every
// other status update recomputes from the working copy without either.
#include <atomic>
#include <chrono>
#include <memory>

#include "lib/app_state.h"
#include "services/status_cache.h"
#include "util/runtime.h"

namespace nimbrel {

// The status half of a refresh, blocking: without a session nothing happens;
// otherwise every configured project in list order with fetch and notify, then
// "projects-changed" (also at once after a project whose fetch found the
// server silent).
void refresh_statuses_job(AppState& state);

// One whole refresh: notes its start time, runs the status half on the
// blocking pool, then (with a session) each project's review request one after
// another, the review requests waiting for the user, and "projects-changed"
// again. `notify` goes to the review steps; the status half always notifies.
// Never fails.
Task<void> refresh_all(std::shared_ptr<AppState> state, bool notify);

// Started, not awaited, by a successful sign-in; and by the tray's "Comprobar ahora".
Task<void> refresh_after_login(std::shared_ptr<AppState> state);
Task<void> tray_refresh(std::shared_ptr<AppState> state);

// Pace of the refresh loop. The defaults are the program's; tests shorten them.
struct RefreshLoopTiming {
    std::chrono::milliseconds tick{5000};
    // The length of one minute of `refresh_minutes`.
    std::chrono::milliseconds minute{60000};
    // When set and true, the loop ends at its next wake-up (tests only; the
    // program's loop runs for the process lifetime).
    std::shared_ptr<std::atomic<bool>> stop;
};

// The periodic refresh, started once by the desktop program's set-up: one
// refresh at once, then a wake-up every tick; refreshes again when
// `refresh_minutes` (read anew at each wake-up; absent 2, 0 never) minutes have
// passed since the last refresh of any kind began.
Task<void> refresh_loop(std::shared_ptr<AppState> state, RefreshLoopTiming timing = {});

}  // namespace nimbrel
