#pragma once
// The session: the stored server plus the Gitea access token, which lives only
// in the desktop keyring (Secret Service), never in the store.
#include <optional>
#include <string>
#include <string_view>

#include "git/runner.h"
#include "lib/store.h"
#include "util/json.h"
#include "util/result.h"

namespace nimbrel {

struct AppState;

struct Session {
    Server server;
    std::string token;
};

struct SessionInfo {
    std::string url;
    std::string username;
    std::string fullName;
};

SessionInfo session_info(const Server& server);
// {"url", "username", "fullName"} in this order.
Json to_json(const SessionInfo& info);
Json write_session_info(const Server& server);

std::optional<Server> clone_server(const Config& config);

// The keyring entry of one user on one server (service "Nimbrel", user
// "{username}@{url}"). Failing to reach the keyring gives
// "No se pudo acceder al almacén de credenciales: {}".
struct KeyringEntry {
    std::string user;   // "{username}@{url}"
    std::string label;  // "Nimbrel {username}@{url}"
};
Result<KeyringEntry> keyring_entry(const std::string& username, const std::string& server_url);

// The stored token, or "No hay una sesión guardada. Vuelve a conectarte.".
Result<std::string> read_token(const std::string& server_url, const std::string& username);
// Stores (or replaces) the token; "No se pudo guardar el acceso: {}" on failure.
Status save_token(const std::string& username, const std::string& server_url, const std::string& token);
// Removes the token; no stored token is not an error.
Status delete_token(const std::string& username, const std::string& server_url);

// Spanish words for a keyring failure, from its GLib error domain (the
// quark's name, e.g. "g-io-error-quark") and code; the message of GLib or
// D-Bus itself is never shown.
std::string keyring_failure_words(std::string_view domain, int code);

// "No has iniciado sesión." without a server, else the token's own failures.
Result<Session> require_session(AppState& state);
// The same from a Config, for the command-line interface (which has no AppState).
Result<Session> require_session(const Config& config);

// The stored server's user name, or empty text when signed out.
std::string current_username(AppState& state);

// The git identity of the session, with the auth header scoped to the Gitea base address.
GitIdentity git_identity(const Session& session);

}  // namespace nimbrel
