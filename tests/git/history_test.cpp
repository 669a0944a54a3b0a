/*
 * Tests how a project folder is tied to its git directory under the program's data folder
 * ("historial"), and how that data folder is chosen from XDG_DATA_HOME, HOME, the account database
 * and TMPDIR. It also tests the sparse checkout: .gitignore and .gitattributes lines are rebased
 * to their directory and written into the git directory's info files, and control files are kept
 * out of the working folder. The rules are regenerated only when HEAD differs from a marker file.
 * GitSpy hooks the git observer to record each git call, so a test can see how much work
 * apply_sparse_checkout did.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "git/history.h"
#include "git/runner.h"
#include "git/sparse.h"
#include "support/git_fixture.h"
#include "support/temp_env.h"
#include "util/text.h"

namespace nimbrel {
namespace {

using test::GitFixture;
using test::TempEnv;
namespace fs = std::filesystem;

// Collects the arguments of every git process started while it lives.
class GitSpy {
public:
    // The observer is cleared in the destructor, so git calls made after the spy is gone are not
    // recorded.
    GitSpy() {
        set_git_observer([this](const std::string&, const std::vector<std::string>& args) {
            // The lock lets the observer run on any thread while calls() reads.
            std::lock_guard lock(mutex_);
            calls_.push_back(args);
        });
    }
    ~GitSpy() { set_git_observer(nullptr); }
    // Returns a copy taken under the lock, so the caller compares it while recording may go on.
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
};

// The name is the folder's last component plus a suffix, with "proyecto" standing in when the path
// is "/". Trailing slashes change neither part. The suffix also ignores case: /data/Trabajo/Web
// gets web's suffix but keeps "Web" in the name.
TEST(GitHistoryDir, NameVectors) {
    TempEnv env;
    struct Case {
        std::string folder;
        std::string name;
    };
    const Case cases[] = {
        {"/data/trabajo/web", "web-b6497772"},
        {"/data/trabajo/web/", "web-b6497772"},
        {"/data/trabajo/web///", "web-b6497772"},
        {"/data/Trabajo/Web", "Web-b6497772"},
        {"/", "proyecto-84222325"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(history_dir_name(c.folder), c.name) << c.folder;
        EXPECT_EQ(history_dir(c.folder), history_root() / c.name) << c.folder;
    }
    EXPECT_EQ(history_root(), env.nimbrel_data() / "historial");
}

// The account database's home folder of this process's user.
std::string account_home() {
    // getpwuid gives null when the uid has no entry; the home is then empty.
    const struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(GitHistoryDir, DataDirFromEnvironment) {
    TempEnv env;
    const std::string home = env.home().string();
    const std::string account = account_home() + "/.local/share/Holvane/Nimbrel";
    ASSERT_EQ(account.front(), '/');
    struct Case {
        const char* xdg;
        const char* home;
        const char* tmpdir;
        std::string expected;
    };
    // XDG_DATA_HOME counts only when absolute; a relative or empty one falls back to
    // HOME/.local/share. A HOME that is unset, empty or relative gives the account's home, and
    // TMPDIR is then not used.
    const Case cases[] = {
        {"/datos", home.c_str(), "/t", "/datos/Holvane/Nimbrel"},
        {"relativo/datos", home.c_str(), "/t", home + "/.local/share/Holvane/Nimbrel"},
        {"", home.c_str(), "/t", home + "/.local/share/Holvane/Nimbrel"},
        // A HOME that names no absolute place gives the account's home, never
        // a folder relative to wherever the program runs, nor the shared
        // temporary folder.
        {nullptr, nullptr, "/t", account},
        {nullptr, "", "/t", account},
        {nullptr, ".", "/t", account},
        {nullptr, "casa/ana", nullptr, account},
    };
    for (const auto& c : cases) {
        // A null value unsets the variable, so a case can tell "unset" from "empty".
        auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        set("TMPDIR", c.tmpdir);
        EXPECT_EQ(data_dir(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

// Only a user with no home folder at all (none in HOME, none in the account
// database) falls back to the temporary folder.
TEST(GitHistoryDir, DataDirOfAnAccountWithoutAHomeIsTheTemporaryFolder) {
    // data_dir_from takes XDG, the account home and TMPDIR as arguments, so an account without a
    // home can be tested. With no home, an absolute TMPDIR is used, otherwise /tmp. A relative XDG
    // is ignored, and an account home wins over TMPDIR.
    EXPECT_EQ(data_dir_from(nullptr, std::nullopt, "/t"), fs::path("/t/Holvane/Nimbrel"));
    EXPECT_EQ(data_dir_from(nullptr, std::nullopt, nullptr), fs::path("/tmp/Holvane/Nimbrel"));
    EXPECT_EQ(data_dir_from("relativo", std::nullopt, ""), fs::path("/tmp/Holvane/Nimbrel"));
    EXPECT_EQ(data_dir_from(nullptr, std::string("/home/ana"), "/t"), fs::path("/home/ana/.local/share/Holvane/Nimbrel"));
}

TEST(GitSparseRules, RebaseIgnoreAndAttributeLines) {
    struct Ignore {
        std::string dir, line, out;
    };
    const Ignore ignores[] = {
        {"docs", "build/", "/docs/**/build/"},
        {"docs", "/out", "/docs/out"},
        {"docs", "a/b.txt", "/docs/a/b.txt"},
        {"docs", "!keep.log", "!/docs/**/keep.log"},
        {"docs", "/tmp/", "/docs/tmp/"},
        {"a/b", "*.o", "/a/b/**/*.o"},
        {"", "build/", "build/"},
        {"", "!keep.log", "!keep.log"},
        // A directory name stands for itself only.
        {"[a-z]*", "*.log", "/\\[a-z]\\*/**/*.log"},
        {"a?b\\c", "!x", "!/a\\?b\\\\c/**/x"},
        {"mis docs", "/out", "/mis docs/out"},
        {"n\n*", "x", "/n?\\*/**/x"},
    };
    for (const auto& c : ignores) EXPECT_EQ(rebase_ignore_line(c.dir, c.line), c.out) << c.dir << " " << c.line;

    // Patterns are rebased as above. The gap after the pattern becomes one space, shown by the tab
    // in the second case, while spacing between attributes stays. An [attr] macro gives nullopt
    // outside the root. A dir with a blank or quote gets the whole pattern quoted: in the last
    // case the dir's backslash is first escaped as a glob (\\), then each of those for the quotes
    // (\\\\).
    struct Attr {
        std::string dir, line;
        std::optional<std::string> out;
    };
    const Attr attrs[] = {
        {"docs", "*.png binary", "/docs/**/*.png binary"},
        {"docs", "*.txt\ttext   eol=lf", "/docs/**/*.txt text   eol=lf"},
        {"docs", "/x.bin -diff", "/docs/x.bin -diff"},
        {"docs", "solo", "/docs/**/solo "},
        {"docs", "[attr]binario -diff -merge", std::nullopt},
        {"", "[attr]binario -diff -merge", "[attr]binario -diff -merge"},
        {"", "*.png binary", "*.png binary"},
        {"[x]", "*.png binary", "/\\[x]/**/*.png binary"},
        {"mis docs", "*.png binary", "\"/mis docs/**/*.png\" binary"},
        {"a \"b\" \\", "x -diff", "\"/a \\\"b\\\" \\\\\\\\/**/x\" -diff"},
    };
    for (const auto& c : attrs) EXPECT_EQ(rebase_attributes_line(c.dir, c.line), c.out) << c.dir << " " << c.line;
}

// The rule files mix CRLF endings, comments, blank and whitespace-only lines, a macro in a
// subdirectory, and CI folders.
GitFixture::Options project_with_rule_files() {
    GitFixture::Options o;
    o.initial_files = {
        {"README.md", "hola\n"},
        {".gitignore", "# comentario\r\n*.log\r\n\r\n   \n"},
        {".gitattributes", "[attr]binario -diff\n*.txt text\n"},
        {"docs/.gitignore", "build/\n/out\na/b.txt\n!keep.log\n  # sangrado\n"},
        {"docs/.gitattributes", "*.png binary\r\n[attr]mio -diff\n"},
        {"docs/guia.md", "guía\n"},
        {"docs/.gitkeep", ""},
        {".gitea/workflows/ci.yml", "on: push\n"},
        {".github/workflows/ci.yml", "on: push\n"},
    };
    return o;
}

TEST(GitSparseCheckout, GeneratesRulesAndKeepsControlFilesOut) {
    GitFixture fx(project_with_rule_files());
    const fs::path info = fx.history() / "info";

    // Root comments, blank lines and CRLF endings are dropped. "  # sangrado" does not start with
    // '#', so it is no comment and is rebased as a pattern. The subdirectory's [attr]mio is left
    // out of attributes, while the root's macro is kept.
    EXPECT_EQ(test::read_file(info / "exclude"),
              std::string(kGeneratedHeader) +
                  "# .gitignore\n"
                  "*.log\n"
                  "# docs/.gitignore\n"
                  "/docs/**/build/\n"
                  "/docs/out\n"
                  "/docs/a/b.txt\n"
                  "!/docs/**/keep.log\n"
                  "/docs/**/  # sangrado\n");
    EXPECT_EQ(test::read_file(info / "attributes"),
              std::string(kGeneratedHeader) +
                  "# .gitattributes\n"
                  "[attr]binario -diff\n"
                  "*.txt text\n"
                  "# docs/.gitattributes\n"
                  "/docs/**/*.png binary\n");
    // The marker holds the HEAD the rules were generated from; later calls compare against it.
    EXPECT_EQ(test::read_file(info / "nimbrel-head"), fx.git_out({"rev-parse", "HEAD"}));

    // The folder holds the working files only.
    EXPECT_TRUE(fx.exists("README.md"));
    EXPECT_TRUE(fx.exists("docs/guia.md"));
    for (const char* hidden : {".git", ".gitignore", ".gitattributes", "docs/.gitignore", "docs/.gitattributes",
                               "docs/.gitkeep", ".gitea", ".github"})
        EXPECT_FALSE(fx.exists(hidden)) << hidden;

    // git applies the generated rules to the working copy.
    fx.write("docs/x/build/salida.txt", "x");
    fx.write("docs/out", "x");
    fx.write("registro.log", "x");
    fx.write("docs/nuevo.md", "x");
    // Only docs/nuevo.md shows: docs/x/build, docs/out and registro.log all fall under the
    // generated exclude.
    EXPECT_EQ(fx.git_out({"status", "--porcelain", "--untracked-files=all"}), "?? docs/nuevo.md");
    EXPECT_EQ(fx.git_out({"check-attr", "diff", "--", "docs/img/a.png"}), "docs/img/a.png: diff: unset");
}

// Rules of a directory whose name git would read as a pattern, or cut at a
// blank or a line break, reach that directory only.
TEST(GitSparseCheckout, RulesOfOddlyNamedDirectoriesStayInThem) {
    GitFixture::Options o;
    o.initial_files = {{"README.md", "hola\n"},
                       {"[ab]/.gitignore", "*.log\n"},
                       {"[ab]/.gitkeep", ""},
                       {"mis docs/.gitattributes", "*.png binary\n"},
                       {"n\n*/.gitignore", "x\n"}};
    GitFixture fx(o);
    EXPECT_EQ(test::read_file(fx.history() / "info" / "exclude"),
              std::string(kGeneratedHeader) + "# [ab]/.gitignore\n/\\[ab]/**/*.log\n# n?*/.gitignore\n/n?\\*/**/x\n");

    for (const char* file : {"[ab]/x.log", "a/x.log", "b/x.log", "n", "otro/x"}) fx.write(file, "x");
    // a/x.log and b/x.log stay untracked, so the [ab] rule reached neither a nor b; "n" and
    // "otro/x" escape n\n*'s rule.
    EXPECT_EQ(fx.git_out({"status", "--porcelain", "--untracked-files=all"}),
              "?? a/x.log\n?? b/x.log\n?? n\n?? otro/x");
    // The "mis docs" rule reaches files under that folder only, not under "mis/".
    EXPECT_EQ(fx.git_out({"check-attr", "diff", "--", "mis docs/img/a.png", "mis/a.png"}),
              "mis docs/img/a.png: diff: unset\nmis/a.png: diff: unspecified");
}

TEST(GitSparseCheckout, RegeneratesOnlyWhenHeadMoves) {
    GitFixture fx(project_with_rule_files());
    const fs::path exclude = fx.history() / "info" / "exclude";
    test::write_file(exclude, "editado a mano\n");
    {
        GitSpy spy;
        // HEAD has not moved since the marker was written, so only rev-parse runs and the hand
        // edit survives.
        ASSERT_TRUE(apply_sparse_checkout(fx.identity(), fx.folder()).ok());
        EXPECT_EQ(spy.calls(), (std::vector<std::vector<std::string>>{{"rev-parse", "HEAD"}}));
    }
    EXPECT_EQ(test::read_file(exclude), "editado a mano\n");

    fx.server_commit(".gitignore", "*.tmp\n", "otra regla");
    fx.git_out({"pull", "--quiet", "--ff-only"});
    // A file that cannot be written is reported, and the marker stays behind.
    const std::string old_marker = test::read_file(fx.history() / "info" / "nimbrel-head");
    // A directory in place of exclude makes the write fail; the marker keeps the old HEAD, so the
    // next call generates again.
    fs::remove(exclude);
    fs::create_directories(exclude);
    auto blocked = apply_sparse_checkout(fx.identity(), fx.folder());
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "hay una carpeta en lugar del archivo");
    EXPECT_EQ(test::read_file(fx.history() / "info" / "nimbrel-head"), old_marker);
    fs::remove(exclude);
    ASSERT_TRUE(apply_sparse_checkout(fx.identity(), fx.folder()).ok());
    EXPECT_TRUE(contains(test::read_file(exclude), "# .gitignore\n*.tmp\n"));
    EXPECT_EQ(test::read_file(fx.history() / "info" / "nimbrel-head"), fx.git_out({"rev-parse", "HEAD"}));

    // Patterns changed by hand are put back, and git updates the folder.
    test::write_file(fx.history() / "info" / "sparse-checkout", "/*\n");
    // The hand-written pattern makes git check .gitignore out again. The next call restores the
    // patterns and removes it, though HEAD has not moved, so the patterns are checked apart from
    // the marker.
    fx.git_out({"sparse-checkout", "reapply"});
    ASSERT_TRUE(fx.exists(".gitignore"));
    ASSERT_TRUE(apply_sparse_checkout(fx.identity(), fx.folder()).ok());
    EXPECT_FALSE(fx.exists(".gitignore"));
    EXPECT_EQ(test::read_file(fx.history() / "info" / "sparse-checkout"),
              "/*\n!/.gitea/\n!/.github/\n!.gitignore\n!.gitattributes\n!.gitkeep\n");
}

TEST(GitSparseCheckout, AdoptsInFolderGitDirectoryWithoutCommits) {
    TempEnv env;
    const fs::path folder = env.root() / "nuevo";
    GitFixture::plain_git(env.root(), {"init", "--quiet", folder.string()});
    const GitIdentity id{"Ana", "a@x", std::nullopt, ""};
    ASSERT_TRUE(has_git_dir(folder.string()));
    EXPECT_EQ(merge_head_path(folder.string()), folder / ".git" / "MERGE_HEAD");

    // git init left .git inside the folder; adopting moves it to the history directory, and
    // merge_head_path follows it there.
    adopt_git_dir(id, folder.string());
    const fs::path hist = history_dir(folder.string());
    EXPECT_FALSE(fs::exists(folder / ".git"));
    ASSERT_TRUE(fs::is_directory(hist));
    EXPECT_EQ(merge_head_path(folder.string()), hist / "MERGE_HEAD");
    EXPECT_TRUE(has_git_dir(folder.string()));

    ASSERT_TRUE(apply_sparse_checkout(id, folder.string()).ok());
    EXPECT_EQ(test::read_file(hist / "info" / "sparse-checkout"),
              "/*\n!/.gitea/\n!/.github/\n!.gitignore\n!.gitattributes\n!.gitkeep\n");
    // Without a commit there is no HEAD to record, and no rules are generated.
    EXPECT_FALSE(fs::exists(hist / "info" / "nimbrel-head"));
    EXPECT_FALSE(contains(test::read_file(hist / "info" / "exclude"), "Generado por Nimbrel"));

    // A `.git` file (a link to a git directory elsewhere) is never adopted.
    const fs::path linked = env.root() / "enlazado";
    test::write_file(linked / ".git", "gitdir: " + hist.string() + "\n");
    EXPECT_TRUE(has_git_dir(linked.string()));
    adopt_git_dir(id, linked.string());
    EXPECT_TRUE(fs::is_regular_file(linked / ".git"));
    EXPECT_FALSE(fs::exists(history_dir(linked.string())));

    EXPECT_FALSE(has_git_dir((env.root() / "vacio").string()));
    test::write_file(env.root() / "archivo", "x");
    // ensure_dir fails where the target or a part of its path is a file, and creates every missing
    // level otherwise.
    EXPECT_FALSE(ensure_dir(env.root() / "archivo" / "sub").ok());
    EXPECT_FALSE(ensure_dir(env.root() / "archivo").ok());
    EXPECT_TRUE(ensure_dir(env.root() / "a" / "b" / "c").ok());
}

TEST(GitHistoryDir, FoldersDifferingInCaseNeverShareOneGitDirectory) {
    GitFixture fx;
    const fs::path upper = fx.root() / "Proyectos" / "web";
    // The suffix ignores case, so both folders would get the same name; history_dir must still
    // keep their git directories apart.
    ASSERT_EQ(history_dir_name(upper.string()), history_dir_name(fx.folder()));

    const fs::path upper_hist = history_dir(upper.string());
    EXPECT_NE(upper_hist, fx.history());
    EXPECT_FALSE(has_git_dir(upper.string()));
    fx.clone_project(upper);  // removes whatever sits at its history path
    EXPECT_EQ(history_dir(upper.string()), upper_hist);
    EXPECT_EQ(history_dir(upper.string() + "/"), upper_hist);
    EXPECT_TRUE(fs::is_directory(fx.history()));  // the first project's history survived

    test::write_file(upper / "solo-mayusculas.txt", "x");
    EXPECT_EQ(fx.git_out({"status", "--porcelain"}), "");
    // Each folder sees only its own files, so the two projects use separate git directories.
    EXPECT_EQ(trim(run_git(fx.identity(), upper.string(), {"status", "--porcelain"}).value()),
              "?? solo-mayusculas.txt");
}

TEST(GitHistoryDir, UnrecordedDirectoryIsClaimedByItsUser) {
    GitFixture fx;
    // An older installation wrote no owner: the folder that uses it claims it.
    const fs::path owner = fx.history() / "info" / "nimbrel-folder";
    ASSERT_TRUE(fs::exists(owner));
    EXPECT_EQ(test::read_file(owner), fx.folder());
    fs::remove(owner);

    const fs::path upper = fx.root() / "Proyectos" / "web";
    // Looking up the folder's directory and running git in it records the folder as the owner
    // again.
    EXPECT_EQ(history_dir(fx.folder() + "/"), fx.history());
    fx.git_out({"status"});
    EXPECT_EQ(test::read_file(owner), fx.folder());
    // Once the owner is recorded, the differently cased folder gets a directory of its own.
    EXPECT_NE(history_dir(upper.string()), fx.history());
}

}  // namespace
}  // namespace nimbrel
