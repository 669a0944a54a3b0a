// The per-project writer lock and the clearing of what an interrupted git run
// left behind, on a real repository pair.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "git/operations.h"
#include "git/project_lock.h"
#include "git/status.h"
#include "reliability_world.h"
#include "util/text.h"

extern char** environ;

namespace nimbrel {
namespace {

using test::GitFixture;
using test::ScopedEnv;
namespace fs = std::filesystem;

// A process of our own that lives until the test ends it: "sleep" started with
// extra environment variables.
class Sleeper {
public:
    explicit Sleeper(std::vector<std::string> env_extra = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
        // posix_spawn returns as soon as the child starts turning into the new
        // program, before the kernel has laid out that program's environment:
        // until then /proc shows none, and a scan would not take the stand-in
        // for the git it plays.
        visible_ = pid_ > 0 && environment_shows(env_extra);
    }
    // The extra variables could be read in /proc, as the program's scan reads them.
    bool visible() const { return visible_; }
    ~Sleeper() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    bool environment_shows(const std::vector<std::string>& vars) const {
        const fs::path file = fs::path("/proc") / std::to_string(pid_) / "environ";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const std::vector<std::string> shown = split_nul(test::read_file(file));
            const auto has = [&](const std::string& var) {
                return std::find(shown.begin(), shown.end(), var) != shown.end();
            };
            if (std::all_of(vars.begin(), vars.end(), has)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    pid_t pid_ = -1;
    bool visible_ = false;
};

class ProjectLockTest : public ::testing::Test {
protected:
    GitFixture world;
    ScopedEnv short_wait{"NIMBREL_LOCK_WAIT_MS", "400"};
    const GitIdentity& id() const { return world.identity(); }
    std::string folder() const { return world.folder(); }
    std::string server_file(const std::string& path) {
        return GitFixture::plain_git(world.server(), {"show", "main:" + path});
    }
};

TEST_F(ProjectLockTest, ReentrantOnOneThreadWhileAnotherThreadWaits) {
    auto outer = lock_project(id(), folder());
    ASSERT_TRUE(outer.ok()) << outer.error();
    // An operation called under the lock (a save computing a fetching status
    // inside) takes it again without waiting for itself.
    world.write("nuevo.txt", "uno\n");
    auto saved = git_save_and_push(id(), folder(), "anidado");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->ok);
    EXPECT_TRUE(compute_status(id(), folder(), true).online);

    // Another thread of the process waits like another process does.
    auto other = std::async(std::launch::async, [&] { return git_update(id(), folder()); });
    auto refused = other.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kProjectBusyMessage);

    outer.value().release();
    ScopedEnv long_wait("NIMBREL_LOCK_WAIT_MS", "60000");
    auto held = lock_project(id(), folder());
    ASSERT_TRUE(held.ok());
    auto waiting = std::async(std::launch::async, [&] { return git_update(id(), folder()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    held.value().release();
    auto after = waiting.get();
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->message, "El proyecto ya estaba al día.");
}

TEST_F(ProjectLockTest, AnotherProcessHoldingTheLockMakesOperationsWaitThenRefuse) {
    const fs::path lock_file = project_lock_path(folder());
    ASSERT_TRUE(fs::exists(lock_file.parent_path()));
    const fs::path ready = world.root() / "ready";
    test::BackgroundProcess holder({"flock", lock_file.string(), "sh", "-c", "touch \"$0\"; exec sleep 300",
                                    ready.string()});
    ASSERT_TRUE(test::wait_for_file(ready));

    world.write("nuevo.txt", "uno\n");
    auto saved = git_save_and_push(id(), folder(), "");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kProjectBusyMessage);
    EXPECT_EQ(world.git_out({"status", "--porcelain"}), "?? nuevo.txt") << "nothing was staged or committed";

    // A status that fetches waits too; one that does not fetch needs no lock.
    RepoStatus fetching = compute_status(id(), folder(), true);
    EXPECT_EQ(fetching.light, StatusLight::Gris);
    EXPECT_EQ(fetching.summary, kProjectBusyMessage);
    EXPECT_EQ(compute_status(id(), folder(), false).changes, 1u);

    holder.kill_group();
    saved = git_save_and_push(id(), folder(), "");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->message, "Cambios guardados y subidos.");
    EXPECT_EQ(server_file("nuevo.txt"), "uno\n");
}

TEST_F(ProjectLockTest, LeftoverGitLocksAreClearedBeforeGitRuns) {
    const fs::path git_dir = world.history();
    ASSERT_EQ(project_git_dir(folder()), git_dir);
    const std::vector<std::string> leftovers = {
        "index.lock",       "HEAD.lock",    "ORIG_HEAD.lock",          "config.lock",
        "packed-refs.lock", "shallow.lock", "info/sparse-checkout.lock", "refs/heads/main.lock",
        "refs/remotes/origin/main.lock",
    };
    for (const auto& rel : leftovers) test::write_file(git_dir / rel, "");
    // Files that are not git's lock files stay.
    test::write_file(git_dir / "nimbrel.lock.txt", "mío");

    world.write("nuevo.txt", "uno\n");
    auto saved = git_save_and_push(id(), folder(), "tras un corte");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->message, "Cambios guardados y subidos.");
    EXPECT_EQ(server_file("nuevo.txt"), "uno\n");
    for (const auto& rel : leftovers) EXPECT_FALSE(fs::exists(git_dir / rel)) << rel;
    EXPECT_TRUE(fs::exists(git_dir / "nimbrel.lock.txt"));
}

TEST_F(ProjectLockTest, LockFileOpenInALiveProcessIsLeftAloneAndTheAnswerIsSpanish) {
    const fs::path index_lock = world.history() / "index.lock";
    int fd = open(index_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    world.write("nuevo.txt", "uno\n");
    auto saved = git_save_and_push(id(), folder(), "");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kProjectBusyMessage);
    EXPECT_TRUE(fs::exists(index_lock));

    close(fd);
    saved = git_save_and_push(id(), folder(), "");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_FALSE(fs::exists(index_lock));
    EXPECT_EQ(server_file("nuevo.txt"), "uno\n");
}

TEST_F(ProjectLockTest, ClosedLockFileOfALiveGitRunIsLeftAlone) {
    // git closes a ref's lock file before it renames it into place: only the
    // git process working on the repository tells that it is still in use.
    const fs::path head_lock = world.history() / "refs" / "heads" / "main.lock";
    test::write_file(head_lock, "");
    Sleeper git_at_work({"GIT_DIR=" + world.history().string()});
    ASSERT_TRUE(git_at_work.visible());
    world.write("nuevo.txt", "uno\n");
    auto saved = git_save_and_push(id(), folder(), "");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kProjectBusyMessage);
    EXPECT_TRUE(fs::exists(head_lock));

    git_at_work.stop();
    Recovery cleared = clear_interrupted_runs(id(), folder());
    EXPECT_FALSE(cleared.busy);
    EXPECT_EQ(cleared.removed, std::vector<fs::path>{head_lock});
    saved = git_save_and_push(id(), folder(), "");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(server_file("nuevo.txt"), "uno\n");
}

TEST(GitLockErrors, FileExistsBecomesTheBusyText) {
    for (const char* err : {
             "fatal: Unable to create '/h/historial/web-1/index.lock': File exists.\n\nAnother git process seems "
             "to be running in this repository, e.g.\nan editor opened by 'git commit'.\n",
             "error: cannot lock ref 'refs/heads/main': Unable to create '/h/x 403 timed out/refs/heads/main.lock': "
             "File exists.\n",
             "error: could not lock config file /h/historial/web-1/config: File exists\n",
         })
        EXPECT_EQ(map_git_error(err), kProjectBusyMessage) << err;
    // Other lock failures keep their own mapping.
    EXPECT_EQ(map_git_error("error: cannot lock ref 'refs/heads/x': is at 1 but expected 2\n"),
              "La operación no se pudo completar: cannot lock ref 'refs/heads/x': is at 1 but expected 2");
}

// A download that was cut off after git had put the user's edits aside and
// written part of the server's files, made by hand: the next operation puts
// the edits back and the download then completes.
TEST_F(ProjectLockTest, EditsPutAsideByAnInterruptedDownloadComeBack) {
    world.server_commit("notas.txt", "base\n", "notas");
    auto first = git_update(id(), folder());
    ASSERT_TRUE(first.ok()) << first.error();
    world.server_commit("README.md", "hola del servidor\n", "readme");
    world.server_commit("nuevo.txt", "del servidor\n", "nuevo");
    world.git_out({"fetch", "--quiet", "origin"});

    // What `merge --autostash` does before it merges, then part of the merge.
    world.write("notas.txt", "mis notas sin guardar\n");
    world.write("mio.txt", "archivo mío\n");
    const std::string stash = world.git_out({"stash", "create", "autostash"});
    world.git_out({"reset", "--quiet", "--hard"});
    test::write_file(world.history() / "MERGE_AUTOSTASH", stash + "\n");
    world.write("README.md", "hola del servidor\n");
    world.write("nuevo.txt", "del servidor\n");
    test::write_file(world.history() / "index.lock", "");

    auto updated = git_update(id(), folder());
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(updated->message, "Proyecto actualizado.");
    EXPECT_EQ(world.read("notas.txt"), "mis notas sin guardar\n");
    EXPECT_EQ(world.read("mio.txt"), "archivo mío\n");
    EXPECT_EQ(world.read("README.md"), "hola del servidor\n");
    EXPECT_EQ(world.read("nuevo.txt"), "del servidor\n");
    EXPECT_EQ(world.git_out({"rev-parse", "HEAD"}), world.git_out({"rev-parse", "origin/main"}));
    EXPECT_EQ(world.git_out({"stash", "list"}), "") << "nothing of the user's is left hidden";
    EXPECT_FALSE(fs::exists(world.history() / "MERGE_AUTOSTASH"));
    EXPECT_EQ(world.git_out({"status", "--porcelain"}), "M notas.txt\n?? mio.txt");
}

TEST_F(ProjectLockTest, UntrackedFilesHoldingWhatTheMergeBringsAreNotCollisions) {
    world.server_commit("igual.txt", "lo mismo\n", "igual");
    world.server_commit("distinto.txt", "del servidor\n", "distinto");
    world.write("igual.txt", "lo mismo\n");
    world.write("distinto.txt", "mío\n");

    auto refused = git_update(id(), folder());
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->conflicts, std::vector<std::string>{"distinto.txt"});
    EXPECT_EQ(world.read("distinto.txt"), "mío\n") << "a file that differs is never overwritten";

    world.remove("distinto.txt");
    auto updated = git_update(id(), folder());
    ASSERT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(updated->message, "Proyecto actualizado.");
    EXPECT_EQ(world.read("igual.txt"), "lo mismo\n");
    EXPECT_EQ(world.read("distinto.txt"), "del servidor\n");
}

}  // namespace
}  // namespace nimbrel
