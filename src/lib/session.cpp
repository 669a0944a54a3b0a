/*
 * Keeps the Gitea access token in the desktop keyring through the Secret Service, reaching
 * libsecret and GLib only through function pointers bound on first use. Each keyring call opens a
 * fresh service connection with open_entry, builds the attribute table in with_attributes, runs
 * one synchronous libsecret call and frees what it obtained, turning any GError into Spanish words
 * through keyring_failure_words. On top of that, require_session pairs the Config's signed-in
 * server with its stored token, and the remaining helpers serialise session info or derive the git
 * identity.
 */
#include "lib/session.h"

#include <libsecret/secret.h>

#include <mutex>

#include "lib/app_state.h"
#include "lib/project_views.h"
#include "util/build_config.h"
#include "util/shared_library.h"

namespace nimbrel {

namespace {

// Stored as the service attribute of every entry, beside the username key built in open_entry.
constexpr const char* kService = "Nimbrel";

const SecretSchema* token_schema() {
    // Built once and shared; SECRET_SCHEMA_DONT_MATCH_NAME makes lookups and clears match on the
    // two attributes alone, not on the schema name, and the attribute entry with a null name ends
    // the list.
    static const SecretSchema schema = {
        "com.holvane.nimbrel.Token",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// libsecret (and GLib with it) is opened when the keyring is first needed:
// commands that never read the token never load them.
struct Secret {
    // Each pointer is typed from the library's own declaration, so every call through it is
    // checked against the real signature.
    decltype(&secret_service_get_sync) service_get_sync = nullptr;
    decltype(&secret_service_lookup_sync) service_lookup_sync = nullptr;
    decltype(&secret_service_store_sync) service_store_sync = nullptr;
    decltype(&secret_service_clear_sync) service_clear_sync = nullptr;
    decltype(&secret_value_new) value_new = nullptr;
    decltype(&secret_value_get) value_get = nullptr;
    decltype(&secret_value_unref) value_unref = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_hash_table_new) hash_table_new = nullptr;
    decltype(&g_hash_table_insert) hash_table_insert = nullptr;
    decltype(&g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_str_hash) str_hash = nullptr;
    decltype(&g_str_equal) str_equal = nullptr;
    decltype(&g_quark_to_string) quark_to_string = nullptr;
    std::string error;  // empty when usable
};

const Secret& secret_library() {
    // Initialised once, even with concurrent first callers; a missing library or symbol leaves
    // error set, and connect_service then stops before any bound pointer is called.
    static const Secret api = [] {
        // The library object is static so the bound pointers stay valid for the rest of the
        // process.
        static SharedLibrary library("libsecret-1.so.0");
        Secret s;
        library.bind(s.service_get_sync, "secret_service_get_sync");
        library.bind(s.service_lookup_sync, "secret_service_lookup_sync");
        library.bind(s.service_store_sync, "secret_service_store_sync");
        library.bind(s.service_clear_sync, "secret_service_clear_sync");
        library.bind(s.value_new, "secret_value_new");
        library.bind(s.value_get, "secret_value_get");
        library.bind(s.value_unref, "secret_value_unref");
        library.bind(s.object_unref, "g_object_unref");
        library.bind(s.hash_table_new, "g_hash_table_new");
        library.bind(s.hash_table_insert, "g_hash_table_insert");
        library.bind(s.hash_table_unref, "g_hash_table_unref");
        library.bind(s.error_free, "g_error_free");
        library.bind(s.str_hash, "g_str_hash");
        library.bind(s.str_equal, "g_str_equal");
        library.bind(s.quark_to_string, "g_quark_to_string");
        s.error = library.error();
        return s;
    }();
    return api;
}

// The Spanish words for `error`, which it frees; the message of GLib or
// D-Bus itself is never shown.
std::string take_words(GError* error) {
    // Without a GError the words fall through to the generic text, since an empty domain with code
    // 0 matches no case.
    if (!error) return keyring_failure_words("", 0);
    const Secret& lib = secret_library();
    // The domain is read before the error is freed; the text depends only on the domain and the
    // code.
    const char* domain = lib.quark_to_string(error->domain);
    std::string text = keyring_failure_words(domain ? domain : "", error->code);
    lib.error_free(error);
    return text;
}

// A connection to the Secret Service with an open session, or the keyring's
// error text. Each call asks anew so that a keyring that appears later (or a
// test's own bus) is found.
Result<SecretService*> connect_service() {
    const Secret& lib = secret_library();
    if (!lib.error.empty()) return fail("falta en este equipo el componente que usa el almacén de credenciales");
    GError* error = nullptr;
    // The returned service carries a reference that the caller owns; OpenEntry releases it.
    SecretService* service = lib.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return fail(take_words(error));
    return service;
}

}  // namespace

std::string keyring_failure_words(std::string_view domain, int code) {
    constexpr const char* kNoDesktop = "no hay una sesión de escritorio abierta";
    constexpr const char* kNoAnswer = "el almacén de credenciales no responde";
    // For example, a timed-out bus connection maps to kNoAnswer, a cancelled one to its own text,
    // and every other I/O error to kNoDesktop.
    if (domain == "g-io-error-quark") {
        // Reaching the session bus: no address, nobody there, or (without a
        // display) no way to start one.
        if (code == G_IO_ERROR_TIMED_OUT) return kNoAnswer;
        if (code == G_IO_ERROR_CANCELLED) return "se canceló el acceso al almacén de credenciales";
        return kNoDesktop;
    }
    if (domain == "g-dbus-error-quark") {
        // D-Bus codes not listed here fall through to the generic text at the end.
        switch (code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return "no hay ningún almacén de credenciales en marcha";
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return kNoAnswer;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return "el almacén de credenciales no dio permiso";
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_NETWORK:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
                return kNoDesktop;
            default:
                break;
        }
    }
    // Of libsecret's own errors only a locked keyring gets its own words.
    if (domain == "secret-error" && code == SECRET_ERROR_IS_LOCKED) return "el almacén de credenciales está bloqueado";
    return "el almacén de credenciales devolvió un error";
}

SessionInfo session_info(const Server& server) { return {server.url, server.username, server.fullName}; }

Json to_json(const SessionInfo& info) {
    Json j = Json::object();
    j["url"] = info.url;
    j["username"] = info.username;
    j["fullName"] = info.fullName;
    return j;
}

Json write_session_info(const Server& server) { return to_json(session_info(server)); }

// A copy of the optional server; empty when nobody is signed in.
std::optional<Server> clone_server(const Config& config) { return config.server; }

namespace {

// An entry together with the service connection that reaches it.
struct OpenEntry {
    KeyringEntry entry;
    SecretService* service = nullptr;
    OpenEntry() = default;
    OpenEntry(KeyringEntry e, SecretService* s) : entry(std::move(e)), service(s) {}
    // The source loses its service pointer, so only one OpenEntry ever drops the reference;
    // copying is forbidden for the same reason.
    OpenEntry(OpenEntry&& o) noexcept : entry(std::move(o.entry)), service(o.service) { o.service = nullptr; }
    OpenEntry(const OpenEntry&) = delete;
    ~OpenEntry() {
        if (service) secret_library().object_unref(service);
    }
};

Result<OpenEntry> open_entry(const std::string& username, const std::string& server_url) {
    auto service = connect_service();
    if (!service.ok()) return fail("No se pudo acceder al almacén de credenciales: " + service.error());
    // The key joins username and server address with '@', so the same username on two servers
    // keeps two separate tokens.
    std::string user = username + "@" + server_url;
    return OpenEntry(KeyringEntry{user, "Nimbrel " + user}, *service);
}

// Runs `fn(service, attributes)` on an opened entry.
template <class F>
auto with_attributes(const OpenEntry& open, F fn) {
    const Secret& lib = secret_library();
    // The table has no free functions: it borrows kService and the entry's user string, so it must
    // not outlive open, and it is released right after fn returns.
    GHashTable* attrs = lib.hash_table_new(lib.str_hash, lib.str_equal);
    lib.hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService));
    lib.hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(open.entry.user.c_str()));
    auto result = fn(open.service, attrs);
    lib.hash_table_unref(attrs);
    return result;
}

Result<Session> session_for(std::optional<Server> server) {
    if (!server) return fail("No has iniciado sesión.");
    // The keyring is consulted only once a server is known; its failure text is passed on
    // unchanged.
    auto token = read_token(server->url, server->username);
    if (!token.ok()) return token.failure();
    return Session{std::move(*server), std::move(token).value()};
}

}  // namespace

Result<KeyringEntry> keyring_entry(const std::string& username, const std::string& server_url) {
    // Opens a service connection even though only the names are returned, so it fails whenever the
    // keyring cannot be reached; the connection is dropped when open goes out of scope.
    auto open = open_entry(username, server_url);
    if (!open.ok()) return open.failure();
    return open->entry;
}

Result<std::string> read_token(const std::string& server_url, const std::string& username) {
    auto open = open_entry(username, server_url);
    if (!open.ok()) return open.failure();
    const Secret& lib = secret_library();
    SecretValue* value = with_attributes(*open, [&lib](SecretService* service, GHashTable* attrs) {
        GError* error = nullptr;
        SecretValue* v = lib.service_lookup_sync(service, token_schema(), attrs, nullptr, &error);
        // The lookup's error is discarded; a null value alone decides the outcome below.
        if (error) lib.error_free(error);
        return v;
    });
    // Locked, missing or unreadable: all mean the user has to sign in again.
    if (!value) return fail("No hay una sesión guardada. Vuelve a conectarte.");
    gsize length = 0;
    // Copied by the length libsecret reports, so embedded zero bytes are kept; a null pointer
    // gives an empty token.
    const gchar* bytes = lib.value_get(value, &length);
    std::string token = bytes ? std::string(bytes, length) : std::string();
    lib.value_unref(value);
    return token;
}

Status save_token(const std::string& username, const std::string& server_url, const std::string& token) {
    auto open = open_entry(username, server_url);
    if (!open.ok()) return open.failure();
    const Secret& lib = secret_library();
    return with_attributes(*open, [&](SecretService* service, GHashTable* attrs) -> Status {
        // Stored with content type text/plain in the default collection, under the label built in
        // open_entry.
        SecretValue* value = lib.value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
        GError* error = nullptr;
        gboolean stored = lib.service_store_sync(service, token_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                 open->entry.label.c_str(), value, nullptr, &error);
        // The value is released before the result is examined, so it is freed on both paths; on
        // failure take_words frees the error.
        lib.value_unref(value);
        if (!stored) return fail("No se pudo guardar el acceso: " + take_words(error));
        // A store that reports success may still have set an error, which is freed here.
        if (error) lib.error_free(error);
        return {};
    });
}

Status delete_token(const std::string& username, const std::string& server_url) {
    auto open = open_entry(username, server_url);
    if (!open.ok()) return open.failure();
    return with_attributes(*open, [](SecretService* service, GHashTable* attrs) -> Status {
        GError* error = nullptr;
        // Its boolean result is not checked: only a GError counts as failure.
        secret_library().service_clear_sync(service, token_schema(), attrs, nullptr, &error);
        // Clearing an entry that holds nothing is not a failure.
        if (error) return fail("No se pudo acceder al almacén de credenciales: " + take_words(error));
        return {};
    });
}

// Reads config.server without locking, so the caller must own or guard this Config.
Result<Session> require_session(const Config& config) { return session_for(clone_server(config)); }

Result<Session> require_session(AppState& state) {
    std::optional<Server> server;
    {
        std::lock_guard lock(state.config_lock);
        server = clone_server(state.config);
    }
    // The keyring talks to another process: never under the lock.
    return session_for(std::move(server));
}

std::string current_username(AppState& state) {
    std::lock_guard lock(state.config_lock);
    // Empty when no server is stored; the keyring is not consulted.
    return state.config.server ? state.config.server->username : std::string();
}

// Combines the session's username, full name, email and token with gitea_base_url().
GitIdentity git_identity(const Session& session) {
    return make_git_identity(session.server.username, session.server.fullName, session.server.email, session.token,
                             gitea_base_url());
}

}  // namespace nimbrel
