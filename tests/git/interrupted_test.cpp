// The command-line program cut off in the middle of "subir" and "descargar"
// (SIGKILL to everything it started), interrupted by Ctrl-C, and two programs
// working on one project at once, against the test Gitea server.
//
// The runs are paused at a chosen point inside git by a clean/smudge filter
// and hooks installed in the project's git directory; the pause writes a file
// when it is reached, so the kill always lands mid-operation.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "git/runner.h"
#include "reliability_world.h"
#include "support/gitea_cli_world.h"

namespace nimbrel::test {
namespace {

constexpr int kFiles = 120;

std::string numbered(const std::string& dir, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.txt", i);
    return dir + "/" + name;
}

// Pause points inside git for one project: "add:<path>" while `git add`
// cleans that file, "checkout:<path>" while a checkout writes it (for files
// named 0060.txt),
// "pre-commit", "ref" (a transaction on refs/heads/ is prepared, its lock
// files taken), "post-merge" and "pre-push". A run started with
// NIMBREL_TEST_PAUSA naming a point stops there, creates the file
// NIMBREL_TEST_PAUSA_LISTO and goes on only once NIMBREL_TEST_PAUSA_SIGUE
// exists (never, when that is not set).
class Pauses {
public:
    explicit Pauses(GitFixture& git) : git_(git) {
        const fs::path dir = git.root() / "pausas";
        fs::create_directories(dir);
        script_ = dir / "pausa";
        ready_ = dir / "listo";
        resume_ = dir / "sigue";
        executable(script_,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = \"$NIMBREL_TEST_PAUSA\" ]; then\n"
                   "  : > \"$NIMBREL_TEST_PAUSA_LISTO\"\n"
                   "  while [ ! -e \"$NIMBREL_TEST_PAUSA_SIGUE\" ]; do sleep 0.05; done\n"
                   "fi\n"
                   "if [ \"$2\" = cat ]; then exec cat; fi\n"
                   "exit 0\n");
        const fs::path hooks = git.history() / "hooks";
        fs::create_directories(hooks);
        const std::string s = script_.string();
        executable(hooks / "pre-commit", "#!/bin/sh\nexec " + s + " pre-commit\n");
        executable(hooks / "post-merge", "#!/bin/sh\nexec " + s + " post-merge\n");
        executable(hooks / "pre-push", "#!/bin/sh\ncat >/dev/null\nexec " + s + " pre-push\n");
        executable(hooks / "reference-transaction",
                   "#!/bin/sh\nrefs=$(cat)\n[ \"$1\" = prepared ] || exit 0\n"
                   "case \"$refs\" in *\" refs/heads/\"*) exec " + s + " ref ;; esac\nexit 0\n");
        // Only the files where a run may stop go through the filter.
        write_file(dir / "atributos", "0060.txt filter=pausa\n");
        git.git_out({"config", "filter.pausa.clean", s + " add:%f cat"});
        git.git_out({"config", "filter.pausa.smudge", s + " checkout:%f cat"});
        git.git_out({"config", "core.attributesFile", (dir / "atributos").string()});
    }

    const fs::path& ready() const { return ready_; }
    void resume() { write_file(resume_, ""); }
    // Environment of a run that stops at `point`.
    std::map<std::string, std::string> at(const std::string& point, bool resumable = false) const {
        std::map<std::string, std::string> env = {{"NIMBREL_TEST_PAUSA", point},
                                                  {"NIMBREL_TEST_PAUSA_LISTO", ready_.string()}};
        if (resumable) env["NIMBREL_TEST_PAUSA_SIGUE"] = resume_.string();
        return env;
    }

private:
    static void executable(const fs::path& p, const std::string& text) {
        write_file(p, text);
        fs::permissions(p, fs::perms::owner_all);
    }
    GitFixture& git_;
    fs::path script_, ready_, resume_;
};

class Interrupted : public ::testing::Test {
protected:
    GiteaCliWorld world{[](GitFixture& git) {
        git.server_commit("notas.txt", "notas de partida\n", "notas");
        git.git_out({"fetch", "--quiet", "origin"});
        git.git_out({"merge", "--quiet", "--ff-only", "origin/main"});
    }};
    GitFixture& git() { return world.git(); }

    // `subir`/`descargar` started in the background in the project folder.
    std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args,
                                             std::map<std::string, std::string> env) {
        std::vector<std::string> argv = {NIMBREL_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        for (const auto& [k, v] : world.world().run_env()) env.emplace(k, v);
        return std::make_unique<BackgroundProcess>(argv, env, git().project());
    }

    // Cut off at `point`: SIGKILL to the program and everything it started.
    void run_and_cut_off(const std::vector<std::string>& args, Pauses& pauses, const std::string& point) {
        auto run = start(args, pauses.at(point));
        ASSERT_TRUE(wait_for_file(pauses.ready(), run.get()))
            << "the run never reached " << point << "\n" << run->out() << run->err();
        run->kill_group();
    }

    std::string served(const std::string& path) {
        return GitFixture::plain_git(world.bare(), {"show", "main:" + path});
    }
    std::vector<fs::path> git_lock_files() {
        std::vector<fs::path> found;
        for (auto& e : fs::recursive_directory_iterator(git().history()))
            if (e.path().extension() == ".lock") found.push_back(e.path());
        return found;
    }
    void expect_nothing_left_behind() {
        EXPECT_EQ(git_lock_files(), std::vector<fs::path>{});
        EXPECT_FALSE(fs::exists(git().history() / "MERGE_AUTOSTASH"));
        EXPECT_FALSE(fs::exists(git().history() / "MERGE_HEAD"));
        EXPECT_EQ(git().git_out({"stash", "list"}), "") << "nothing of the user's is left hidden";
    }
};

struct Moment {
    const char* name;
    const char* point;
    std::vector<std::string> left_behind;  // proof that the run was cut off inside git
};

class SaveCutOff : public Interrupted, public ::testing::WithParamInterface<Moment> {};

TEST_P(SaveCutOff, NextSaveUploadsEveryFile) {
    Pauses pauses(git());
    for (int i = 0; i < kFiles; ++i) git().write(numbered("lote", i), "archivo " + std::to_string(i) + "\n");
    git().write("README.md", "hola, cambiado\n");

    run_and_cut_off({"subir", "-m", "lote"}, pauses, GetParam().point);
    for (const auto& rel : GetParam().left_behind) EXPECT_TRUE(fs::exists(git().history() / rel)) << rel;

    ProcessResult again = world.run({"subir", "-m", "lote"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Cambios guardados y subidos."), std::string::npos) << again.out;
    EXPECT_EQ(served("README.md"), "hola, cambiado\n");
    const std::string listed = GitFixture::plain_git(world.bare(), {"ls-tree", "-r", "--name-only", "main", "lote/"});
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), kFiles);
    EXPECT_EQ(served(numbered("lote", 60)), "archivo 60\n");
    EXPECT_EQ(git().git_out({"status", "--porcelain"}), "");
    expect_nothing_left_behind();
}

INSTANTIATE_TEST_SUITE_P(Reliability, SaveCutOff,
                         ::testing::Values(Moment{"WhileStaging", "add:lote/0060.txt", {"index.lock"}},
                                           Moment{"WhileCommitting", "pre-commit", {}},
                                           Moment{"WhileMovingTheBranch", "ref", {"refs/heads/main.lock"}},
                                           Moment{"WhileUploading", "pre-push", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

class DownloadCutOff : public Interrupted, public ::testing::WithParamInterface<Moment> {};

TEST_P(DownloadCutOff, NextDownloadCompletesAndKeepsUnsavedEdits) {
    // The server's news: many new files and a changed one.
    for (int i = 0; i < kFiles; ++i)
        write_file(git().other() / numbered("nuevos", i), "del servidor " + std::to_string(i) + "\n");
    write_file(git().other() / "README.md", "hola desde el servidor\n");
    git().server_git({"add", "-A"});
    git().server_git({"commit", "--quiet", "-m", "novedades"});
    git().server_git({"push", "--quiet", "origin", "main"});
    // The user's unsaved work.
    git().write("notas.txt", "mis notas sin guardar\n");
    git().write("mio.txt", "solo mío\n");

    Pauses pauses(git());
    run_and_cut_off({"descargar"}, pauses, GetParam().point);
    for (const auto& rel : GetParam().left_behind) EXPECT_TRUE(fs::exists(git().history() / rel)) << rel;

    ProcessResult again = world.run({"descargar"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(git().git_out({"rev-parse", "HEAD"}), GitFixture::plain_git(world.bare(), {"rev-parse", "main"}).substr(0, 40));
    for (int i : {0, 60, kFiles - 1})
        EXPECT_EQ(git().read(numbered("nuevos", i)), "del servidor " + std::to_string(i) + "\n");
    EXPECT_EQ(git().read("README.md"), "hola desde el servidor\n");
    EXPECT_EQ(git().read("notas.txt"), "mis notas sin guardar\n");
    EXPECT_EQ(git().read("mio.txt"), "solo mío\n");
    EXPECT_EQ(git().git_out({"status", "--porcelain"}), "M notas.txt\n?? mio.txt");
    expect_nothing_left_behind();
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, DownloadCutOff,
    ::testing::Values(Moment{"WhileWritingFiles", "checkout:nuevos/0060.txt", {"index.lock", "MERGE_AUTOSTASH"}},
                      Moment{"WhileMovingTheBranch", "ref", {"refs/heads/main.lock", "MERGE_AUTOSTASH"}},
                      Moment{"BeforeEditsCameBack", "post-merge", {"MERGE_AUTOSTASH"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C in the terminal signals the program's process group alone; git runs
// in one of its own and hears of it all the same: nothing the save started
// goes on, and the next save uploads.
TEST_F(Interrupted, CtrlCWhileUploadingEndsEverythingTheSaveStarted) {
    Pauses pauses(git());
    git().write("uno.txt", "uno\n");
    auto run = start({"subir", "-m", "uno"}, pauses.at("pre-push"));
    ASSERT_TRUE(wait_for_file(pauses.ready(), run.get())) << run->out() << run->err();
    ASSERT_EQ(::kill(-run->group(), SIGINT), 0);
    EXPECT_EQ(run->wait(), 128 + SIGINT);
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!running_in_session(run->group()).empty() && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto left = running_in_session(run->group());
    EXPECT_TRUE(left.empty()) << left.front();

    ProcessResult again = world.run({"subir", "-m", "uno"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(served("uno.txt"), "uno\n");
}

// Ctrl-C while git holds the index (a slow clean filter): git removes its
// lock file before the program ends, which would otherwise take git with it
// first. Several rounds: ending at once leaves the lock only now and then.
TEST_F(Interrupted, CtrlCWhileStagingLeavesNoLockBehind) {
    Pauses pauses(git());
    git().write(numbered("lote", 60), "archivo 60\n");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(pauses.ready());
        auto run = start({"subir", "-m", "lote"}, pauses.at("add:lote/0060.txt"));
        ASSERT_TRUE(wait_for_file(pauses.ready(), run.get())) << run->out() << run->err();
        ASSERT_TRUE(fs::exists(git().history() / "index.lock"));
        ASSERT_EQ(::kill(-run->group(), SIGINT), 0);
        EXPECT_EQ(run->wait(), 128 + SIGINT) << run->out() << run->err();
        EXPECT_EQ(git_lock_files(), std::vector<fs::path>{});
    }
}

// A git run that does not end on Ctrl-C holds the program only until a
// second Ctrl-C.
TEST_F(Interrupted, ASecondCtrlCEndsTheProgramAtOnce) {
    const fs::path held = git().root() / "retenido";
    const fs::path heard = git().root() / "oido";
    const fs::path stubborn = git().root() / "git-terco";
    // It notes the signal it ignores. One that reaches the shell between two
    // sleeps is noted only after the next sleep: short ones.
    write_file(stubborn, "#!/bin/sh\ntrap \": > '" + heard.string() + "'\" INT\n: > '" + held.string() +
                             "'\nwhile :; do sleep 0.1; done\n");
    fs::permissions(stubborn, fs::perms::owner_all);
    git().write("uno.txt", "uno\n");
    auto run = start({"subir", "-m", "uno"}, {{"NIMBREL_GIT", stubborn.string()}});
    ASSERT_TRUE(wait_for_file(held, run.get())) << run->out() << run->err();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-run->group(), SIGINT), 0);
    // The second only once the program has handed the first on to git: two
    // signals that reach it before it takes the first count as one.
    ASSERT_TRUE(wait_for_file(heard, run.get())) << run->out() << run->err();
    ASSERT_EQ(::kill(-run->group(), SIGINT), 0);
    EXPECT_EQ(run->wait(), 128 + SIGINT);
    // The wait for git after the first lasts 2 seconds: the program ended
    // before that only because of the second.
    EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1900));
}

TEST_F(Interrupted, TwoSavesAtOnceEndOneAfterTheOtherOrTheSecondSaysWhy) {
    Pauses pauses(git());
    git().write("primero.txt", "uno\n");
    auto first = start({"subir", "-m", "primero"}, pauses.at("pre-push", true));
    ASSERT_TRUE(wait_for_file(pauses.ready(), first.get())) << first->out() << first->err();

    // The first holds the project while it uploads. A second that may wait
    // only briefly says why in Spanish and changes nothing.
    git().write("segundo.txt", "dos\n");
    ProcessResult refused = world.world().run({"subir", "-m", "segundo"}, "", {{"NIMBREL_LOCK_WAIT_MS", "300"}},
                                              git().project());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("Error: ") + kProjectBusyMessage + "\n");
    EXPECT_EQ(git().git_out({"status", "--porcelain"}), "?? segundo.txt");

    // One that may wait goes on once the first has finished.
    auto second = start({"subir", "-m", "segundo"}, {});
    pauses.resume();
    EXPECT_EQ(first->wait(), 0) << first->out() << first->err();
    EXPECT_EQ(second->wait(), 0) << second->out() << second->err();
    EXPECT_EQ(served("primero.txt"), "uno\n");
    EXPECT_EQ(served("segundo.txt"), "dos\n");
    EXPECT_EQ(git().git_out({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace nimbrel::test
