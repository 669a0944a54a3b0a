/*
 * Answers the window's app-level commands: build information, quitting, the refresh-interval
 * setting, the number of pending reviews and the command-line install. app_info_json turns the
 * build's commit and time texts into JSON. The settings commands read and write refresh_minutes in
 * the configuration under config_lock, and they accept only the listed choices. install_cli runs
 * the blocking installer as a job and passes its text or its failure through.
 */
#include <cstdlib>
#include <mutex>

#include "commands/app_info.h"
#include "commands/bodies.h"
#include "commands/jobs.h"
#include "lib/app_state.h"
#include "lib/install_cli.h"
#include "util/build_config.h"

namespace nimbrel {

std::int64_t build_time_seconds(std::string_view text) {
    // Exactly ten decimal digits are read as seconds, and anything else gives 0; "0123456789"
    // gives 123456789, while "12e4567890" or a nine-digit text gives 0. Ten digits cannot overflow
    // 64 bits.
    if (text.size() != 10) return 0;
    std::int64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

Json app_info_json(std::string_view commit, std::string_view built_text) {
    Json j = Json::object();
    j["version"] = app_version();
    j["commit"] = std::string(commit);
    j["built"] = build_time_seconds(built_text);
    j["os"] = "linux";
    return j;
}

namespace {

// The allowed refresh intervals in minutes, also sent to the window as the choices; 0 is one of
// them.
constexpr std::uint32_t kRefreshChoices[] = {0, 1, 2, 5, 10, 15, 30};

Json settings_json(std::uint32_t minutes) {
    Json j = Json::object();
    j["refreshMinutes"] = minutes;
    Json choices = Json::array();
    for (auto c : kRefreshChoices) choices.push_back(c);
    j["refreshChoices"] = std::move(choices);
    return j;
}

std::uint32_t refresh_minutes(AppState& state) {
    std::lock_guard lock(state.config_lock);
    // Two minutes when the configuration holds no value.
    return state.config.refresh_minutes.value_or(2);
}

}  // namespace

namespace cmd {

Answer app_info(AppState&, const Args&) { return answer_json(app_info_json(build_commit_text(), build_time_text())); }

Answer quit_app(AppState& state, const Args&) {
    // The answer goes out at once; the program ends as soon as no git
    // operation holds the lock (one cut off half-way may leave a working copy
    // mid-merge), and no new one starts after that.
    auto ui = state.ui;
    AppState* s = &state;
    asio::post(Runtime::instance().blocking_pool(), [s, ui] {
        std::lock_guard lock(s->git_lock);
        if (ui) {
            ui->quit();
        } else {
            std::exit(0);
        }
    });
    return answer_null();
}

Answer get_settings(AppState& state, const Args&) { return answer_json(settings_json(refresh_minutes(state))); }

Answer set_settings(AppState& state, const Args& args) {
    auto minutes = args.u32("refreshMinutes");
    if (!minutes) return minutes.failure();
    bool allowed = false;
    // Only an exact member of kRefreshChoices passes: 3 fails, 5 is saved.
    for (auto c : kRefreshChoices) allowed = allowed || c == *minutes;
    if (!allowed) return fail("Intervalo no válido.");
    {
        std::lock_guard lock(state.config_lock);
        state.config.refresh_minutes = *minutes;
        // Saved while the lock is held, so the file matches the state; the answer reads the value
        // again afterwards.
        if (auto saved = save_config(state.store_path, state.config); !saved) return saved.failure();
    }
    return answer_json(settings_json(refresh_minutes(state)));
}

Answer pending_count(AppState& state, const Args&) {
    std::size_t count = 0;
    {
        std::lock_guard lock(state.pending_lock);
        // Only the size is read under pending_lock, and the lock is released before answering.
        count = state.pending_reviews.size();
    }
    return answer_json(count);
}

Task<Answer> install_cli(std::shared_ptr<AppState>, Args) {
    auto job = [] { return ::nimbrel::install_cli(); };
    // The installer touches the file system, so it runs as a job off this thread; its text becomes
    // the answer.
    auto done = co_await run_job("install_cli", std::move(job));
    if (!done) co_return done.failure();
    co_return answer_json(*done);
}

}  // namespace cmd
}  // namespace nimbrel
