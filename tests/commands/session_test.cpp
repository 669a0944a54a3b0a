// Signing in and out through the page's commands, against the test server and
// the real Secret Service.
#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/command_world.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

// No project and no stored session, so login starts from nothing.
CommandWorldOptions signed_out() {
    CommandWorldOptions options;
    options.with_project = false;
    options.signed_in = false;
    return options;
}

TEST(SignIn, StoresTheTokenAndServerRecordsAndRefreshes) {
    CommandWorld world(signed_out());
    // The machine name from this variable ends up lowercased in the token's name. It is removed
    // right after the call.
    setenv("COMPUTERNAME", "PC-Oficina", 1);
    // The username's surrounding blanks are trimmed before it is used.
    const Json session =
        answer_value(world.call("login", Json{{"username", "  ana "}, {"password", "clave-ana"}}));
    unsetenv("COMPUTERNAME");
    const std::string base = world.gitea().base_url();
    EXPECT_EQ(session.dump(), R"({"url":")" + base + R"(","username":"ana","fullName":"Ana Prueba"})");

    // Exactly one token is created, using Basic authentication built from the username and
    // password.
    auto requests = world.gitea().requests_matching("POST", "/api/v1/users/ana/tokens$");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode("ana:clave-ana"));
    const Json body = json_parse(requests[0].body).value_or(Json());
    EXPECT_TRUE(body["name"].get<std::string>().starts_with("nimbrel-pc-oficina-")) << body.dump();
    EXPECT_EQ(body["scopes"], Json::array({"write:repository", "write:issue", "read:user", "read:organization"}));

    // The new token is the one in the keyring, and it works.
    auto token = read_token(base, "ana");
    ASSERT_TRUE(token.ok()) << token.error();
    // The keyring now holds the freshly created token, not the one the world started with.
    EXPECT_NE(*token, world.token());
    auto profile = world.gitea().requests_matching("GET", "/api/v1/user$");
    ASSERT_EQ(profile.size(), 1u);
    // The profile is fetched with the new token, which shows that the token works.
    EXPECT_EQ(profile[0].header("authorization"), "token " + *token);
    const Config stored = open_store(world.state()->store_path);
    EXPECT_EQ(stored.server, (Server{base, "ana", "Ana Prueba", "ana@example.com"}));

    // Signing in queues a single sesion_iniciada event.
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tipo"], "sesion_iniciada");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_EQ(events[0]["usuario"], "ana");
    // The refresh after signing in announces the (empty) project list twice.
    EXPECT_TRUE(world.host().wait_for_events("projects-changed", 2));
}

TEST(SignIn, RefusalsAreWordedAndRecordedWithoutThePassword) {
    CommandWorld world(signed_out());
    world.gitea().add_user("dos", "clave-dos");
    world.gitea().control("set_user", Json{{"login", "dos"}, {"two_factor", true}});
    const std::string tokens = "POST";
    const std::string path = "/users/[^/]+/tokens";
    struct Case {
        std::string username;
        std::string password;
        std::function<void()> script;
        std::string text;
    };
    // The returned closure copies status, reply, method, where and path. This keeps it valid after
    // scripted returns and lets it run later inside the loop.
    auto scripted = [&](int status, std::string reply, std::string method = "POST", std::string where = "") {
        return [&world, status, reply, method, where, path] {
            world.gitea().script(method, where.empty() ? path : where, status, reply);
        };
    };
    // The first two cases use the server's own answers: a wrong password and an account with
    // two-step verification. The others script the token or profile request.
    const std::vector<Case> cases = {
        {"ana", "mala", {}, "Usuario o contraseña incorrectos."},
        {"dos", "clave-dos", {}, "Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite."},
        {"ana", "secreta-1", scripted(401, R"({"message":"Need OTP"})"),
         "Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite."},
        {"ana", "secreta-2", scripted(403, "{}"), "No tienes permiso para hacer esto en este proyecto."},
        {"ana", "secreta-3", scripted(500, R"({"message":"se rompió"})"), "El servidor respondió 500: se rompió"},
        {"ana", "secreta-4", scripted(201, "no es json"),
         "Error de comunicación con el servidor: la respuesta del servidor no es JSON válido"},
        {"ana", "secreta-5", scripted(201, R"({"sha1":7})"), "El servidor no devolvió el acceso."},
        {"ana", "clave-ana", scripted(404, "{}", "GET", "/api/v1/user$"), "El servidor no encuentra lo que se ha pedido."},
    };
    for (const auto& c : cases) {
        // Each case scripts only its own reply. clear_scripts below keeps one case's reply from
        // reaching the next case.
        if (c.script) c.script();
        // The username is sent with a leading blank, but the event records it trimmed.
        auto answer = world.call("login", Json{{"username", " " + c.username}, {"password", c.password}});
        EXPECT_FALSE(answer.ok) << c.text;
        EXPECT_EQ(answer.body, c.text);
        world.gitea().clear_scripts();
    }
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(events[i]["tipo"], "sesion_iniciada");
        EXPECT_EQ(events[i]["ok"], false);
        EXPECT_EQ(events[i]["usuario"], cases[i].username);
        EXPECT_EQ(events[i]["error"], cases[i].text);
        // The password appears nowhere in the recorded event.
        EXPECT_FALSE(contains(events[i].dump(), cases[i].password));
    }
    // Nothing was stored: still signed out.
    EXPECT_EQ(world.call("get_session").body, "null");
    // No refusal wrote a server record to the store.
    EXPECT_FALSE(open_store(world.state()->store_path).server.has_value());
}

TEST(SignIn, AnotherUserReplacesTheServerAndKeepsTheFirstEntry) {
    CommandWorld world(signed_out());
    ASSERT_TRUE(world.call("login", Json{{"username", "ana"}, {"password", "clave-ana"}}).ok);
    // The login is typed in capitals, but the session takes the profile's login, "bea", for the
    // server record and the keyring entry.
    ASSERT_TRUE(world.call("login", Json{{"username", "BEA"}, {"password", "clave-bea"}}).ok);
    const std::string base = world.gitea().base_url();
    // The profile's login names the entry and the server.
    EXPECT_EQ(answer_value(world.call("get_session"))["username"], "bea");
    EXPECT_TRUE(read_token(base, "bea").ok());
    // The first user's keyring entry is left in place after the second sign-in.
    EXPECT_TRUE(read_token(base, "ana").ok());
}

TEST(SignOut, LeavesNoKeyringItemAndEmptiesTheCaches) {
    CommandWorld world;
    const std::string base = world.gitea().base_url();
    ASSERT_TRUE(read_token(base, "ana").ok());
    {
        std::lock_guard lock(world.state()->status_lock);
        // The status, pending-review and review-key caches are seeded so the test can check that
        // logout empties each of them.
        world.state()->status_cache["equipo/web"] = unavailable_status("x");
    }
    {
        std::lock_guard lock(world.state()->pending_lock);
        world.state()->pending_reviews.resize(2);
    }
    {
        std::lock_guard lock(world.state()->review_keys_lock);
        world.state()->review_keys.insert("equipo/web#1");
    }

    // The caches are read below without their locks, after the logout call has returned.
    EXPECT_EQ(world.call("logout").body, "null");
    EXPECT_EQ(read_token(base, "ana").error(), "No hay una sesión guardada. Vuelve a conectarte.");
    EXPECT_FALSE(open_store(world.state()->store_path).server.has_value());
    EXPECT_TRUE(world.state()->status_cache.empty());
    EXPECT_TRUE(world.state()->pending_reviews.empty());
    EXPECT_TRUE(world.state()->review_keys.empty());
    // Logout sends one tray update with no lights and a project count of zero.
    auto tray = world.host().tray_updates();
    ASSERT_EQ(tray.size(), 1u);
    EXPECT_TRUE(tray[0].lights.empty());
    EXPECT_EQ(tray[0].project_count, 0u);
    EXPECT_EQ(world.call("get_session").body, "null");
    // The project list stays.
    EXPECT_EQ(answer_value(world.call("list_projects")).size(), 1u);

    // Signed out already: recorded with no user, nothing else to undo.
    EXPECT_EQ(world.call("logout").body, "null");
    // The second logout still records sesion_cerrada, with an empty user.
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["tipo"], "sesion_cerrada");
    EXPECT_EQ(events[0]["usuario"], "ana");
    EXPECT_EQ(events[1]["usuario"], "");
}

}  // namespace
}  // namespace nimbrel::test
