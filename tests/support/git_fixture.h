#pragma once
// A world of real git repositories for one test, laid out the way the program
// lays out a project:
//
//   <root>/servidor.git      bare "server" repository, initial commit on main
//                            (README.md), HEAD -> main
//   <root>/proyectos/web     the project folder: working files only; its git
//                            directory is history_dir(folder) in the data
//                            directory, sparse patterns set, origin = the bare
//                            repository's path, branch main checked out
//   <root>/otro              a plain clone standing for another user, used to
//                            put commits, branches and tags on the server
//
// Everything lives in a TempEnv (own HOME, XDG_DATA_HOME, APPDATA,
// LOCALAPPDATA, TMPDIR), either the fixture's own or one the test passes in.
// Helpers throw std::runtime_error when a set-up step fails, so a broken
// fixture fails the test loudly instead of testing the wrong world.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "git/runner.h"
#include "support/temp_env.h"

namespace nimbrel::test {

struct GitFixtureOptions {
    // Clone the project folder at construction.
    bool clone_project = true;
    // Files of the server's first commit (path, content).
    std::vector<std::pair<std::string, std::string>> initial_files = {{"README.md", "hola\n"}};
};

class GitFixture {
public:
    using Options = GitFixtureOptions;

    GitFixture();
    explicit GitFixture(Options options);
    // Uses the caller's environment instead of making one.
    explicit GitFixture(TempEnv& env, Options options = {});
    ~GitFixture();
    GitFixture(const GitFixture&) = delete;
    GitFixture& operator=(const GitFixture&) = delete;

    TempEnv& env() { return *env_; }
    const fs::path& root() const { return root_; }
    // Commit identity "Ana Prueba" <ana@example.com>, no auth header.
    const GitIdentity& identity() const { return identity_; }

    const fs::path& server() const { return server_; }    // the bare repository
    const fs::path& project() const { return project_; }  // the project folder
    std::string folder() const { return project_.string(); }
    fs::path history() const;                             // history_dir(folder())
    const fs::path& other() const { return other_; }      // the other user's clone

    // Clones the server into `folder` the program's way (separate git
    // directory in the history folder, no `.git` left in the folder, sparse
    // patterns, checkout of the server's HEAD branch, generated info files).
    void clone_project(const fs::path& folder) { clone_project(folder, server_.string()); }
    void clone_project() { clone_project(project_); }
    // Same, from another repository (for example one of the test Gitea server's).
    void clone_project(const fs::path& folder, const std::string& source);

    // Commits on the server through the other clone and pushes. A branch that
    // does not exist yet starts from the server's main. Returns the commit id.
    std::string server_commit(const std::string& path, const std::string& content,
                              const std::string& message = "cambio en el servidor",
                              const std::string& branch = "main");
    // Removes a file on the server the same way.
    std::string server_remove(const std::string& path, const std::string& message = "borrado",
                              const std::string& branch = "main");
    // Runs git in the other clone (plain environment, no program options);
    // throws on a non-zero exit. Returns standard output.
    std::string server_git(const std::vector<std::string>& args);

    // Files of the project folder (relative paths).
    void write(const std::string& rel, const std::string& content);
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    void remove(const std::string& rel);

    // Runs git in the project through the program's runner and identity.
    Result<std::string> git(const std::vector<std::string>& args) const;
    // Same, throwing on failure; returns trimmed standard output.
    std::string git_out(const std::vector<std::string>& args) const;
    // Stages everything (sparse-aware) and commits in the project; returns the commit id.
    std::string commit_all(const std::string& message = "cambio local");

    // Runs a plain git command anywhere (no program options), throwing on failure.
    static std::string plain_git(const fs::path& cwd, const std::vector<std::string>& args);

    // Every file of `ref` in the repository at `repo` (bare or not): path -> content.
    static std::map<std::string, std::string> files_at(const fs::path& repo, const std::string& ref);
    // Every regular file under `dir`: relative path -> content.
    static std::map<std::string, std::string> files_under(const fs::path& dir);

    // A git program (for set_git_program_override), written into `dir`, that
    // moves `folder`'s own `.git` into the history folder as a tree listing
    // ("ls-tree") starts there: the move the status pass makes, at the moment
    // the runner has already chosen where git looks.
    static std::string adopting_git(const fs::path& dir, const std::string& folder);

private:
    void init(Options options);

    std::unique_ptr<TempEnv> owned_env_;
    TempEnv* env_ = nullptr;
    fs::path root_, server_, project_, other_;
    GitIdentity identity_;
};

}  // namespace nimbrel::test
