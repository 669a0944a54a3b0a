// Downloads that do not go smoothly, with the command-line program against the
// test Gitea server: the program killed by its own pid in the middle of the
// transfer, and a server that stops sending in the middle of the pack.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

    bool pack_requested() {
        for (const auto& r : world.gitea().requests_matching("POST", "/git-upload-pack$"))
            if (contains(r.body, "command=fetch")) return true;
        return false;
    }

    ProcessResult download(const std::map<std::string, std::string>& env = {}) {
        return world.world().run({"descargar"}, "", env, git().project());
    }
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
    for (const auto& p : running_in_group(cli.group())) git_at_work = git_at_work || contains(p, "(git");
    ASSERT_TRUE(git_at_work);

    cli.kill_leader();
    // Every git process it started ends with it, long before the transfer would.
    const auto gone_by = Clock::now() + std::chrono::seconds(5);
    while (!running_in_group(cli.group()).empty() && Clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto left = running_in_group(cli.group());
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
            EXPECT_NE(r.err.find("El servidor no responde."), std::string::npos) << r.out << r.err;
            EXPECT_LT(took, std::chrono::seconds(7));
            EXPECT_FALSE(git().exists(file));
        }
        world.gitea().clear_requests();
    }
}

}  // namespace
}  // namespace nimbrel::test
