// Transfers that do not go smoothly, with the command-line program against the
// test Gitea server: the program killed by its own pid in the middle of a
// download, a server that stops sending in the middle of the pack or stops
// taking a push, a slow upload, and a server that only ever says it is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "git/stall_watch.h"
#include "support/gitea_cli_world.h"
#include "reliability_world.h"

namespace nimbrel::test {
namespace {

using Clock = std::chrono::steady_clock;

class Transfers : public ::testing::Test {
protected:
    GiteaCliWorld world;
    GitFixture& git() { return world.git(); }

    // A commit on the server that the project lacks, large enough that its
    // pack takes many pieces to send.
    std::string news_on_server() {
        const std::string bytes = incompressible(256 * 1024);
        git().server_commit("datos.bin", bytes, "datos");
        return bytes;
    }

    // The server's answer to the next pack request goes out `chunk` bytes at
    // a time, with `pause_ms` after each piece.
    void pace_next_pack(int chunk, int pause_ms) {
        world.gitea().control("script", {{"method", "POST"},
                                         {"path", "/git-upload-pack$"},
                                         {"request_body", "command=fetch"},
                                         {"status", 0},
                                         {"chunk", chunk},
                                         {"pause_ms", pause_ms}});
    }

    // The server takes the body of the next push `chunk` bytes at a time,
    // with `pause_ms` after each piece: a slow uplink, or with a long pause
    // a server that stops taking it.
    void pace_next_push_body(int chunk, int pause_ms) {
        world.gitea().control("script", {{"method", "POST"},
                                         {"path", "/git-receive-pack$"},
                                         {"status", 0},
                                         {"read_chunk", chunk},
                                         {"read_pause_ms", pause_ms}});
    }

    bool pack_requested() {
        for (const auto& r : world.gitea().requests_matching("POST", "/git-upload-pack$"))
            if (contains(r.body, "command=fetch")) return true;
        return false;
    }

    ProcessResult download(const std::map<std::string, std::string>& env = {}) {
        return world.world().run({"descargar"}, "", env, git().project());
    }
    ProcessResult save(const std::string& message, const std::map<std::string, std::string>& env = {}) {
        return world.world().run({"subir", "-m", message}, "", env, git().project());
    }
    std::string served_head() { return GitFixture::plain_git(world.bare(), {"rev-parse", "main"}).substr(0, 40); }
};

// What git says, which must never reach the user.
void expect_no_git_text(const ProcessResult& r) {
    for (const char* english : {"fatal", "error:", "curl", "lock", "RPC"})
        EXPECT_EQ((r.out + r.err).find(english), std::string::npos) << english << "\n" << r.out << r.err;
}

TEST_F(Transfers, KilledDuringADownloadTakesItsGitAlongAndTheNextDownloadWorks) {
    const std::string bytes = news_on_server();
    // About 13 seconds of transfer: the kill lands well inside it.
    pace_next_pack(2048, 100);
    std::map<std::string, std::string> env = world.world().run_env();
    BackgroundProcess cli({NIMBREL_CLI_PATH, "descargar"}, env, git().project());
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!pack_requested() && !cli.ended() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(pack_requested()) << cli.out() << cli.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(cli.ended()) << "the download ended before the kill\n" << cli.out() << cli.err();
    bool git_at_work = false;
    for (const auto& p : running_in_session(cli.group())) git_at_work = git_at_work || contains(p, "(git");
    ASSERT_TRUE(git_at_work);

    cli.kill_leader();
    // Every git process it started ends with it, long before the transfer would.
    const auto gone_by = Clock::now() + std::chrono::seconds(5);
    while (!running_in_session(cli.group()).empty() && Clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto left = running_in_session(cli.group());
    EXPECT_TRUE(left.empty()) << left.front();

    ProcessResult again = download();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    expect_no_git_text(again);
    EXPECT_EQ(git().read("datos.bin"), bytes);
    EXPECT_EQ(git().git_out({"status", "--porcelain"}), "");
}

TEST_F(Transfers, ServerThatStopsSendingMidPackEndsTheDownloadInSeconds) {
    const std::string bytes = news_on_server();
    // One piece of the pack, then nothing for ten minutes.
    pace_next_pack(1024, 600000);
    const auto started = Clock::now();
    ProcessResult stalled = download({{"NIMBREL_GIT_LOW_SPEED_TIME", "2"}});
    const auto took = Clock::now() - started;

    EXPECT_NE(stalled.status, 0);
    EXPECT_NE(stalled.err.find("El servidor no responde."), std::string::npos) << stalled.out << stalled.err;
    expect_no_git_text(stalled);
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_TRUE(pack_requested()) << "the stall must come in the middle of the pack";
    EXPECT_FALSE(git().exists("datos.bin"));

    // Nothing is stranded: once the server answers again, the download completes.
    ProcessResult again = download();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(git().read("datos.bin"), bytes);
}

// A server that takes longer than the floor to prepare the pack. While it
// sends git's keepalive packets it is working and the download waits for
// the pack; silent all along, it is given up.
TEST_F(Transfers, KeepalivesCarryALongPackPreparationAndSilenceEndsIt) {
    struct Case {
        const char* name;
        int keepalive_ms;
        bool completes;
    };
    for (const Case& c : {Case{"keepalives", 500, true}, Case{"silence", 0, false}}) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("datos-") + c.name + ".bin";
        const std::string bytes = incompressible(256 * 1024);
        git().server_commit(file, bytes, c.name);
        world.gitea().control("script", {{"method", "POST"},
                                         {"path", "/git-upload-pack$"},
                                         {"request_body", "command=fetch"},
                                         {"status", 0},
                                         {"hold_ms", 7000},
                                         {"keepalive_ms", c.keepalive_ms}});
        const auto started = Clock::now();
        ProcessResult r = download({{"NIMBREL_GIT_LOW_SPEED_TIME", "2"}});
        const auto took = Clock::now() - started;
        ASSERT_TRUE(pack_requested());
        expect_no_git_text(r);
        if (c.completes) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(git().read(file), bytes);
            EXPECT_GE(took, std::chrono::seconds(7));
        } else {
            EXPECT_NE(r.status, 0);
            // Given up within the hold: after it the pack comes and the download completes.
            EXPECT_NE(r.err.find("El servidor no responde."), std::string::npos) << r.out << r.err;
            EXPECT_FALSE(git().exists(file));
        }
        world.gitea().clear_requests();
    }
}

// A push smaller than git's post buffer goes out from memory: only its
// connection shows it moving. Taken slowly, for several floors, it completes;
// a server that stops taking it is given up within about a floor.
TEST_F(Transfers, SlowUploadCompletesAndAServerThatStopsTakingItEndsIt) {
    // The test server says nothing while its git takes in the push: on a busy
    // machine that alone may last a couple of seconds.
    constexpr auto kFloor = std::chrono::seconds(3);
    const std::map<std::string, std::string> env = {{"NIMBREL_GIT_LOW_SPEED_TIME", std::to_string(kFloor.count())}};
    struct Case {
        const char* name;
        int pause_ms;
        bool completes;
    };
    // About 64 KB a second: several floors for the push.
    for (const Case& c : {Case{"slow", 125, true}, Case{"stopped", 600000, false}}) {
        SCOPED_TRACE(c.name);
        // A blob of its own for each case: one the server has is not sent again.
        git().write(std::string("subida-") + c.name + ".bin", c.name + incompressible(768 * 1024));
        pace_next_push_body(8192, c.pause_ms);
        const auto started = Clock::now();
        ProcessResult r = save(c.name, env);
        const auto took = Clock::now() - started;
        expect_no_git_text(r);
        if (c.completes) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(served_head(), git().git_out({"rev-parse", "HEAD"}));
            EXPECT_GE(took, kFloor * 2) << "the upload must last longer than the floor";
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find("El servidor no responde."), std::string::npos) << r.out << r.err;
            EXPECT_NE(served_head(), git().git_out({"rev-parse", "HEAD"}));
            EXPECT_LT(took, kFloor * 4 + StallWatch::kGrace);
        }
    }
}

// A server that sends keepalives and nothing else (a hook that hangs) is
// waited for a long while, never for ever.
TEST_F(Transfers, KeepalivesWithoutEndAreGivenUpAfterTheUpperBound) {
    // Not shorter: the test server prepares the pack's start in silence.
    constexpr auto kFloor = std::chrono::seconds(2);
    news_on_server();
    world.gitea().control("script", {{"method", "POST"},
                                     {"path", "/git-upload-pack$"},
                                     {"request_body", "command=fetch"},
                                     {"status", 0},
                                     {"hold_ms", 600000},
                                     {"keepalive_ms", 250}});
    const auto started = Clock::now();
    ProcessResult r = download({{"NIMBREL_GIT_LOW_SPEED_TIME", std::to_string(kFloor.count())}});
    const auto took = Clock::now() - started;
    ASSERT_TRUE(pack_requested());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("El servidor no responde."), std::string::npos) << r.out << r.err;
    expect_no_git_text(r);
    EXPECT_GE(took, kFloor * StallWatch::kAliveFloors) << "keepalives carry the transfer up to the bound";
    EXPECT_LT(took, kFloor * StallWatch::kAliveFloors * 2 + StallWatch::kGrace);
    EXPECT_FALSE(git().exists("datos.bin"));
}

}  // namespace
}  // namespace nimbrel::test
