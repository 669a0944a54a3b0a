// The project's record of a silent server follows what the operation's fetch
// found, not whether the whole operation succeeded.
#include <gtest/gtest.h>

#include "git/runner.h"
#include "services/status_cache.h"
#include "support/command_world.h"
#include "support/temp_env.h"

namespace nimbrel::test {
namespace {

constexpr const char* kProject = "equipo/web";

// Each case starts with the record as `silent_before` says, lets the server
// answer as the case scripts it and runs one command.
TEST(ServerSilence, RecordFollowsTheOperationsFetch) {
    struct Case {
        const char* name;
        bool silent_before;
        // Fetches: the ref listing held in silence. Pushes: refused.
        bool fetch_silent;
        bool push_refused;
        const char* command;
        bool answered_ok;
        bool silent_after;
    };
    const Case cases[] = {
        // The fetch reached the server; the push was refused: not silent.
        {"SaveWithARefusedPush", true, false, true, "save_and_push", false, false},
        // The fetch found silence; creating goes on without the server.
        {"CreateAfterASilentFetch", false, true, false, "create_branch", true, true},
        // The fetch reached the server: the record is cleared.
        {"CreateAfterAnAnsweredFetch", true, false, false, "create_branch", true, false},
    };
    ScopedEnv floor("NIMBREL_GIT_LOW_SPEED_TIME", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandWorld world;
        if (c.silent_before) note_server_silent(*world.state(), kProject);
        if (c.fetch_silent) world.gitea().script("GET", "/equipo/web\\.git/info/refs\\?service=git-upload-pack", 0, "", 600000, 0);
        if (c.push_refused) world.gitea().script("POST", "/equipo/web\\.git/git-receive-pack$", 403, "denegado\n", 0, 0);
        world.git().write("nuevo.txt", "hola\n");
        const Json args = std::string(c.command) == "save_and_push" ? Json{{"id", kProject}, {"message", "uno"}}
                                                                     : Json{{"id", kProject}, {"name", "rama"}};
        const CommandAnswer answer = world.call(c.command, args);
        EXPECT_EQ(answer.ok, c.answered_ok) << answer.body;
        EXPECT_EQ(server_silent_since(*world.state(), kProject).has_value(), c.silent_after);
        world.gitea().clear_scripts();
    }
}

}  // namespace
}  // namespace nimbrel::test
