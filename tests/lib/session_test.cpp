/*
 * Tests the session code that keeps the server token in the desktop keyring through libsecret:
 * saving, reading, replacing and deleting tokens, building a session from the configuration, and
 * turning GLib, D-Bus and libsecret errors into Spanish text. One test reruns this same binary in
 * a child process with no session bus; the child answers from a static initializer and exits
 * before any test starts. The keyring tests need a reachable Secret Service, put the process id in
 * every server address, and delete each entry they save.
 */
#include "lib/session.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/app_state.h"
#include "support/temp_env.h"

namespace nimbrel {
namespace {

using test::TempEnv;

// The text that read_token and require_session return when the keyring has no entry for that user
// and server.
constexpr const char* kNoToken = "No hay una sesión guardada. Vuelve a conectarte.";

// Started by UnreachableKeyringGivesTheCredentialStoreText: with no session
// bus at all, tries the keyring, prints the two answers and leaves before any
// test runs.
const bool kNoBusChild = [] {
    // In a normal run the variable is unset, so this initializer does nothing and kNoBusChild is
    // false; only the child started with it set goes on.
    if (!std::getenv("NIMBREL_NO_BUS_CHILD")) return false;
    // Without a bus address, a display or a usable runtime folder, libsecret can neither find a
    // session bus nor start one.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
    Config config;
    config.server = Server{"https://git.example", "ana", "", ""};
    // Both a read, through require_session, and a write, through save_token, are tried, so the
    // parent can check that each gives the same text.
    auto s = require_session(config);
    auto saved = save_token("ana", "https://git.example", "t");
    std::printf("%s\n%s\n", s.ok() ? "ok" : s.error().c_str(), saved.ok() ? "ok" : saved.error().c_str());
    std::fflush(stdout);
    // _Exit runs no static destructors or atexit handlers, so the test framework never starts in
    // the child; stdout is flushed first because _Exit does not flush it.
    std::_Exit(0);
}();

TEST(SessionNoBus, UnreachableKeyringGivesTheCredentialStoreText) {
    TempEnv env;
    // The child is started from the running executable found through /proc, so it runs this same
    // test binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto r = test::run_process({self}, "", {{"NIMBREL_NO_BUS_CHILD", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // In Spanish words, without D-Bus's own text ("Cannot autolaunch D-Bus …").
    const std::string text = "No se pudo acceder al almacén de credenciales: no hay una sesión de escritorio abierta";
    // Exactly two lines, one for each call in the child, and both must be the same text.
    EXPECT_EQ(r.out, text + "\n" + text + "\n");
}

// keyring_failure_words chooses by the error domain's quark name and the code: a GIO timeout and a
// D-Bus no-reply both say the store does not answer, several bus failures say no desktop session
// is open, and an empty domain with code 0 falls to the generic text.
TEST(SessionNoBus, KeyringFailureWords) {
    struct Case {
        const char* domain;
        int code;
        const char* words;
    } cases[] = {
        {"g-io-error-quark", G_IO_ERROR_FAILED, "no hay una sesión de escritorio abierta"},
        {"g-io-error-quark", G_IO_ERROR_NOT_FOUND, "no hay una sesión de escritorio abierta"},
        {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, "no hay una sesión de escritorio abierta"},
        {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, "el almacén de credenciales no responde"},
        {"g-io-error-quark", G_IO_ERROR_CANCELLED, "se canceló el acceso al almacén de credenciales"},
        {"g-dbus-error-quark", G_DBUS_ERROR_SERVICE_UNKNOWN, "no hay ningún almacén de credenciales en marcha"},
        {"g-dbus-error-quark", G_DBUS_ERROR_NAME_HAS_NO_OWNER, "no hay ningún almacén de credenciales en marcha"},
        {"g-dbus-error-quark", G_DBUS_ERROR_NO_REPLY, "el almacén de credenciales no responde"},
        {"g-dbus-error-quark", G_DBUS_ERROR_ACCESS_DENIED, "el almacén de credenciales no dio permiso"},
        {"g-dbus-error-quark", G_DBUS_ERROR_DISCONNECTED, "no hay una sesión de escritorio abierta"},
        {"g-dbus-error-quark", G_DBUS_ERROR_FAILED, "el almacén de credenciales devolvió un error"},
        {"secret-error", SECRET_ERROR_IS_LOCKED, "el almacén de credenciales está bloqueado"},
        {"secret-error", SECRET_ERROR_PROTOCOL, "el almacén de credenciales devolvió un error"},
        {"", 0, "el almacén de credenciales devolvió un error"},
    };
    for (const auto& c : cases) {
        // Any failure inside the loop is reported with the domain and code of the case being
        // checked.
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
        EXPECT_EQ(keyring_failure_words(c.domain, c.code), c.words);
    }
    // The quark names the words are chosen by are GLib's and libsecret's own.
    EXPECT_STREQ(g_quark_to_string(G_IO_ERROR), "g-io-error-quark");
    EXPECT_STREQ(g_quark_to_string(G_DBUS_ERROR), "g-dbus-error-quark");
    EXPECT_STREQ(g_quark_to_string(SECRET_ERROR), "secret-error");
}

// Every keyring test uses its own server address so that entries left by one
// test cannot satisfy another.
std::string unique_url(const char* name) {
    return std::string("https://") + name + "-" + std::to_string(::getpid()) + ".git.example";
}

TEST(SessionKeyring, StoreReadReplaceDelete) {
    TempEnv env;
    const std::string url = unique_url("guardar");
    // Reading before anything is saved gives the no-token error, not an empty token.
    EXPECT_EQ(read_token(url, "ana").error(), kNoToken);

    ASSERT_TRUE(save_token("ana", url, "primero").ok());
    EXPECT_EQ(read_token(url, "ana").value(), "primero");
    // Saving again for the same user and server replaces the stored token instead of adding a
    // second entry.
    ASSERT_TRUE(save_token("ana", url, "segundo").ok());
    EXPECT_EQ(read_token(url, "ana").value(), "segundo");

    // The same user on another server is a separate entry.
    const std::string other = url + "/otro";
    // An address that only starts with the first one is a different entry, so lookups compare the
    // whole server address.
    EXPECT_EQ(read_token(other, "ana").error(), kNoToken);
    ASSERT_TRUE(save_token("ana", other, "del-otro").ok());
    EXPECT_EQ(read_token(url, "ana").value(), "segundo");

    ASSERT_TRUE(delete_token("ana", url).ok());
    EXPECT_EQ(read_token(url, "ana").error(), kNoToken);
    EXPECT_EQ(read_token(other, "ana").value(), "del-otro");
    EXPECT_TRUE(delete_token("ana", url).ok());  // nothing left to delete
    ASSERT_TRUE(delete_token("ana", other).ok());
}

// Looks the saved entry up with a generic schema, so it must be found by its attributes alone: the
// service name and the username as "user@url".
TEST(SessionKeyring, EntryIsFoundByServiceAndUserWithItsLabel) {
    TempEnv env;
    const std::string url = unique_url("atributos");
    ASSERT_TRUE(save_token("luis", url, "secreto").ok());

    // What any other Secret Service client sees: the two attributes and the label.
    GHashTable* attrs = secret_attributes_build(
        [] {
            // SECRET_SCHEMA_DONT_MATCH_NAME makes the search ignore the item's schema name; the
            // schema is static so the pointer stays valid after the lambda returns.
            static const SecretSchema any = {"org.freedesktop.Secret.Generic",
                                             SECRET_SCHEMA_DONT_MATCH_NAME,
                                             {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                              {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                              {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                             0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
            return &any;
        }(),
        "service", "Nimbrel", "username", ("luis@" + url).c_str(), nullptr);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match, not only the first, and SECRET_SEARCH_UNLOCK unlocks
    // them, so a count of exactly one shows that save_token stored a single entry.
    GList* items = secret_service_search_sync(nullptr, nullptr, attrs,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    g_hash_table_unref(attrs);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(items), 1u);
    auto* item = static_cast<SecretItem*>(items->data);
    gchar* label = secret_item_get_label(item);
    EXPECT_EQ(std::string(label), "Nimbrel luis@" + url);
    gchar* schema = secret_item_get_schema_name(item);
    // The item keeps its own schema name, which the search above did not have to match.
    EXPECT_EQ(std::string(schema ? schema : ""), "com.holvane.nimbrel.Token");
    // The label, the schema name and the list with its items belong to the caller and are freed
    // here; the entry is then deleted.
    g_free(label);
    g_free(schema);
    g_list_free_full(items, g_object_unref);
    ASSERT_TRUE(delete_token("luis", url).ok());
}

TEST(SessionKeyring, RequireSessionTexts) {
    TempEnv env;
    const std::string url = unique_url("requerir");
    Config config;
    // Signed out: the keyring is not asked at all.
    EXPECT_EQ(require_session(config).error(), "No has iniciado sesión.");

    config.server = Server{url, "ana", "Ana Pérez", "ana@example.com"};
    AppState state("/nonexistent/nimbrel.db", nullptr, config);
    // require_session accepts either the AppState or the Config; once a server is set, both give
    // the no-token error until a token is saved.
    EXPECT_EQ(require_session(state).error(), kNoToken);
    EXPECT_EQ(require_session(config).error(), kNoToken);

    ASSERT_TRUE(save_token("ana", url, "tok").ok());
    auto s = require_session(state);
    ASSERT_TRUE(s.ok()) << s.error();
    // The session holds the configured server and the token read back from the keyring.
    EXPECT_EQ(s->server, *config.server);
    EXPECT_EQ(s->token, "tok");
    EXPECT_EQ(current_username(state), "ana");

    // The identity's server is the program's own Gitea address.
    test::ScopedEnv gitea("NIMBREL_GITEA_URL", "http://127.0.0.1:3999");
    // ScopedEnv sets NIMBREL_GITEA_URL only until the end of this test; the name and email still
    // come from the saved server.
    GitIdentity id = git_identity(*s);
    EXPECT_EQ(id.name, "Ana Pérez");
    EXPECT_EQ(id.email, "ana@example.com");
    EXPECT_EQ(id.server_url, "http://127.0.0.1:3999");
    ASSERT_TRUE(id.auth_header);
    EXPECT_EQ(id.auth_header->find("tok"), std::string::npos);  // encoded, never the plain token

    {
        // Clears the server under config_lock; after this require_session stops before asking the
        // keyring and current_username is empty.
        std::lock_guard lock(state.config_lock);
        state.config.server.reset();
    }
    EXPECT_EQ(require_session(state).error(), "No has iniciado sesión.");
    EXPECT_EQ(current_username(state), "");
    ASSERT_TRUE(delete_token("ana", url).ok());
}

// write_session_info writes only url, username and fullName and leaves the email out; clone_server
// gives nothing for a signed-out config and the configured server otherwise.
TEST(SessionInfoJson, HasExactlyTheThreeKeys) {
    TempEnv env;
    Server s{"https://git.example", "ana", "Ana", "ana@example.com"};
    EXPECT_EQ(json_dump(write_session_info(s)), R"({"url":"https://git.example","username":"ana","fullName":"Ana"})");
    Config c;
    EXPECT_FALSE(clone_server(c));
    c.server = s;
    EXPECT_EQ(clone_server(c), s);
}

}  // namespace
}  // namespace nimbrel
