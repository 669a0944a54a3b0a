// The client of the signed-in session (needs the Secret Service: run under
// scripts/test-session.sh or dbus-run-session with an unlocked keyring).
#include <gtest/gtest.h>

#include "lib/app_state.h"
#include "lib/gitea_session.h"
#include "lib/session.h"
#include "support/temp_env.h"
#include "util/build_config.h"

namespace nimbrel {
namespace {

TEST(GiteaSessionClient, FromTheStoredServerAndKeyringToken) {
    test::TempEnv env;
    auto http = std::make_shared<HttpClient>(kUserAgent);
    AppState state(env.nimbrel_data() / "nimbrel.db", http, Config{});

    auto signed_out = gitea_client_from_state(state);
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), "No has iniciado sesión.");

    // The stored address is used exactly, trailing slash included.
    const std::string url = "https://git.example.com/";
    const std::string user = "cliente-" + env.root().filename().string();
    {
        std::lock_guard lock(state.config_lock);
        state.config.server = Server{url, user, "Ana", "ana@example.com"};
    }
    auto no_token = gitea_client_from_state(state);
    ASSERT_FALSE(no_token.ok());
    EXPECT_EQ(no_token.error(), "No hay una sesión guardada. Vuelve a conectarte.");

    ASSERT_TRUE(save_token(user, url, "t0k3n").ok());
    auto client = gitea_client_from_state(state);
    (void)delete_token(user, url);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->base_url, url);
    EXPECT_EQ(client->token, std::optional<std::string>("t0k3n"));
    EXPECT_EQ(client->shared_client, http);
    EXPECT_EQ(client->timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace nimbrel
