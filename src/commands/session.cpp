/*
 * Handles signing in, signing out and reading the current session. Sign-in builds the server
 * address and trades the username and password for an access token. It then reads the profile with
 * that token, stores the token in the keyring and the server in the saved configuration, and
 * starts a background refresh. Sign-out removes the server and token and empties the
 * server-related caches, each under its own lock.
 */
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "commands/bodies.h"
#include "commands/jobs.h"
#include "gitea/account.h"
#include "lib/activity.h"
#include "lib/app_state.h"
#include "lib/session.h"
#include "services/refresh.h"
#include "util/build_config.h"
#include "util/http.h"
#include "util/text.h"

namespace nimbrel {

namespace {

// The one server this build talks to, as sign-in sends to it.
Result<std::string> sign_in_base_address() {
    std::string base = trim(gitea_base_url());
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return fail("Indica la dirección del servidor.");
    if (!starts_with(base, "http://") && !starts_with(base, "https://")) base = "https://" + base;
    if (!is_valid_url(base)) return fail("La dirección del servidor no es válida.");
    return base;
}

// "nimbrel-{computer}-{seconds}".
std::string token_name() {
    const char* computer = std::getenv("COMPUTERNAME");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // An unset COMPUTERNAME gives 'equipo', and a clock before the epoch gives 0. With
    // COMPUTERNAME PC1 at 42 seconds, the name is nimbrel-pc1-42.
    return "nimbrel-" + to_lower(computer ? computer : "equipo") + "-" + std::to_string(now < 0 ? 0 : now);
}

// Steps that block (two requests, the keyring, the store): from the password
// to the stored server. The password goes into the token request and nowhere else.
Result<Server> sign_in(AppState& state, const std::string& username, const std::string& password) {
    auto base = sign_in_base_address();
    if (!base) return base.failure();
    // The first client has no token. The second uses the new token, so the profile yields the
    // login the token is stored under.
    auto token = create_access_token(new_gitea_client(*base, std::nullopt, state.http), username, password,
                                     token_name());
    if (!token) return token.failure();
    auto profile = get_profile(new_gitea_client(*base, *token, state.http));
    if (!profile) return profile.failure();
    if (auto saved = save_token(profile->login, *base, *token); !saved) return saved.failure();
    Server server{*base, profile->login, profile->full_name, profile->email};
    // The config lock is held only for the final update and save. A failed save returns with the
    // token already stored.
    std::lock_guard lock(state.config_lock);
    state.config.server = server;
    if (auto saved = save_config(state.store_path, state.config); !saved) return saved.failure();
    return server;
}

}  // namespace

namespace cmd {

Task<Answer> login(std::shared_ptr<AppState> state, Args args) {
    auto username = args.text("username");
    if (!username) co_return username.failure();
    auto password = args.text("password");
    if (!password) co_return password.failure();
    const std::string user = trim(*username);
    auto job = [&state, &user, &password] { return sign_in(*state, user, *password); };
    auto server = co_await run_job("login", std::move(job));
    // A failed sign-in is submitted with the trimmed username and its error. A success starts the
    // refresh before recording the event.
    if (!server) {
        submit_event(*state, user, event_with_error(new_event("sesion_iniciada"), server.error()));
        co_return server.failure();
    }
    Runtime::instance().spawn(refresh_after_login(state));
    record_event(*state, new_event("sesion_iniciada"));
    co_return answer_json(write_session_info(*server));
}

Answer logout(AppState& state, const Args&) {
    record_event(state, new_event("sesion_cerrada"));
    {
        std::lock_guard lock(state.config_lock);
        // The server is taken out under the lock. A failed save returns before the caches below
        // are cleared.
        std::optional<Server> server = std::move(state.config.server);
        state.config.server.reset();
        // A keyring that cannot be reached leaves its entry behind; signing out goes on.
        if (server) (void)delete_token(server->username, server->url);
        if (auto saved = save_config(state.store_path, state.config); !saved) return saved.failure();
    }
    {
        std::lock_guard lock(state.status_lock);
        state.status_cache.clear();
    }
    {
        std::lock_guard lock(state.silence_lock);
        state.server_silent.clear();
    }
    {
        std::lock_guard lock(state.review_lock);
        state.review_cache.clear();
    }
    {
        std::lock_guard lock(state.pending_lock);
        state.pending_reviews.clear();
    }
    {
        std::lock_guard lock(state.review_keys_lock);
        state.review_keys.clear();
    }
    // The tray is reset on the main thread; with no state.ui, nothing is shown.
    if (auto ui = state.ui) ui->run_on_main([ui] { ui->update_tray({}, 0); });
    return answer_null();
}

Answer get_session(AppState& state, const Args&) {
    std::optional<Server> server;
    {
        std::lock_guard lock(state.config_lock);
        // Copied under the lock, so the answer is written after the lock is released.
        server = state.config.server;
    }
    return answer_json(server ? write_session_info(*server) : Json(nullptr));
}

}  // namespace cmd
}  // namespace nimbrel
