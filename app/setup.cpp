#include "app/setup.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "app/context.h"
#include "commands/dispatch.h"
#include "lib/activity.h"
#include "lib/customer_logo.h"
#include "lib/store.h"
#include "services/console_loop.h"
#include "services/refresh.h"
#include "services/update.h"
#include "util/http.h"
#include "util/runtime.h"
#include "util/test_knobs.h"

namespace nimbrel {
namespace {

std::mutex g_state_lock;
std::shared_ptr<AppState> g_state;

// The refresh loop's pace. Test builds shorten its minute to
// NIMBREL_REFRESH_MINUTE_MS milliseconds, the tick in proportion (the desktop
// bench runs many refresh cycles that way).
RefreshLoopTiming refresh_timing() {
    RefreshLoopTiming timing;
    if (auto ms = test_knob_number("NIMBREL_REFRESH_MINUTE_MS"); ms && *ms > 0) {
        timing.minute = std::chrono::milliseconds(*ms);
        timing.tick = std::max(std::chrono::milliseconds(1), timing.minute / 12);
    }
    return timing;
}

}  // namespace

std::shared_ptr<AppState> registered_state() {
    std::lock_guard<std::mutex> g(g_state_lock);
    return g_state;
}

void show_main_window(shell::App& app) { app.show_window(kMainWindow); }

void apply_window_icon(shell::App& app) {
    if (!app.window(kMainWindow)) return;
    if (auto bytes = read_customer_logo()) {
        if (auto logo = shell::decode_png(*bytes)) {
            app.set_icon(kMainWindow, *logo);
            return;
        }
    }
    if (app.config().default_icon) app.set_icon(kMainWindow, *app.config().default_icon);
}

bool on_close_requested(shell::App& app, const std::string& label) {
    if (label != kMainWindow) return false;
    // Hidden with no tray icon to bring it back, the running program would
    // leave no trace on the desktop: it stays in the task bar instead.
    if (app.tray_shown()) {
        app.hide_window(label);
    } else {
        app.minimize_window(label);
    }
    return true;
}

void on_tray_gone(shell::App& app) {
    // Hidden behind a tray that is no longer there, the window would have no
    // way back short of a second start.
    app.unhide_window(kMainWindow);
}

void quit_when_git_idle(const std::shared_ptr<AppState>& state) {
    asio::post(Runtime::instance().blocking_pool(), [state] {
        // Never released: the process ends while holding it.
        state->git_lock.lock();
        state->ui->quit();
    });
}

void on_tray_menu(shell::App& app, const std::shared_ptr<AppState>& state, const std::string& entry) {
    if (entry == "open") {
        show_main_window(app);
    } else if (entry == "refresh") {
        Runtime::instance().spawn(tray_refresh(state));
    } else if (entry == "quit") {
        quit_when_git_idle(state);
    }
}

Status setup_app(shell::App& app) {
    migrate_history_dir();
    if (app.window(kMainWindow)) app.set_title(kMainWindow, kWindowTitle);
    const auto path = store_path();
    Config config = open_store(path);
    auto http = new_http_client();
    if (!http.ok()) return fail(http.error());

    auto state = std::make_shared<AppState>(path, http.value(), std::move(config), app.host());
    {
        std::lock_guard<std::mutex> g(g_state_lock);
        if (!g_state) g_state = state;
        state = g_state;
    }
    {
        std::lock_guard<std::mutex> g(state->last_refresh_lock);
        state->last_refresh = std::chrono::steady_clock::now();
    }
    apply_window_icon(app);
    record_event(*state, new_event("app_abierta"));
    Runtime::instance().spawn(console_loop(state));

    shell::TraySpec tray;
    tray.id = shell::kMainTray;
    tray.picture = tray_picture(tray_start_view());
    tray.menu = {{"open", "Abrir Nimbrel"}, {"refresh", "Comprobar ahora"}, {"quit", "Salir"}};
    tray.activate_entry = "open";
    tray.on_menu = [&app, state](const std::string& entry) { on_tray_menu(app, state, entry); };
    if (auto built = app.add_tray(std::move(tray)); !built.ok()) return built;

    Runtime::instance().spawn(auto_update(state));
    // The first refresh runs git for every project: it waits for the page's
    // first paint instead of slowing it down.
    app.after_first_paint([state] { Runtime::instance().spawn(refresh_loop(state, refresh_timing())); });
    return {};
}

bool automation_command(const std::string& name, const std::string& args_json, CommandReply& reply);

bool handle_command(const std::string& name, const std::string& args_json, CommandReply reply) {
    if (automation_command(name, args_json, reply)) return true;
    auto state = registered_state();
    if (!state) return false;
    return dispatch_command(state, name, args_json, std::move(reply));
}

}  // namespace nimbrel
