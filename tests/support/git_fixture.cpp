/*
 * Builds local git repositories for tests. It makes a bare server repository and a second clone
 * standing for another user, which makes the first commit and pushes it. It can also clone the
 * project folder the program's way, with its history in a separate directory and a sparse
 * checkout. The fixture either owns its TempEnv or borrows one that must outlive it. Helpers run
 * git in the project with the fixture's identity, change the server through the other clone, and
 * read files at a ref or under a folder.
 */
#include "support/git_fixture.h"

#include <stdexcept>

#include "git/history.h"
#include "git/sparse.h"
#include "util/text.h"

namespace nimbrel::test {

namespace {

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("git fixture: " + what);
}

}  // namespace

GitFixture::GitFixture() : GitFixture(Options{}) {}

// env_ points into the owned environment, so both constructors reach it the same way.
GitFixture::GitFixture(Options options) : owned_env_(std::make_unique<TempEnv>()), env_(owned_env_.get()) {
    init(std::move(options));
}

// Borrows the caller's environment without owning it.
GitFixture::GitFixture(TempEnv& env, Options options) : env_(&env) { init(std::move(options)); }

GitFixture::~GitFixture() = default;

void GitFixture::init(Options options) {
    root_ = env_->root() / "git";
    server_ = root_ / "servidor.git";
    project_ = root_ / "proyectos" / "web";
    other_ = root_ / "otro";
    identity_.name = "Ana Prueba";
    identity_.email = "ana@example.com";
    fs::create_directories(root_);

    plain_git(root_, {"init", "--quiet", "--bare", "--initial-branch=main", server_.string()});
    plain_git(root_, {"init", "--quiet", "--initial-branch=main", other_.string()});
    for (const auto& [path, content] : options.initial_files) write_file(other_ / path, content);
    plain_git(other_, {"add", "-A"});
    // --allow-empty lets the first commit succeed when no initial files are given.
    plain_git(other_, {"commit", "--quiet", "--allow-empty", "-m", "Primera versión"});
    plain_git(other_, {"remote", "add", "origin", server_.string()});
    plain_git(other_, {"push", "--quiet", "-u", "origin", "main"});

    if (options.clone_project) clone_project(project_);
}

fs::path GitFixture::history() const { return history_dir(folder()); }

void GitFixture::clone_project(const fs::path& folder_path, const std::string& source) {
    const std::string folder = folder_path.string();
    const fs::path parent = folder_path.parent_path();
    fs::create_directories(parent);
    const fs::path hist = history_dir(folder);
    // Removes any earlier history for this folder so the clone starts from nothing.
    fs::remove_all(hist);
    require(ensure_dir(history_root()).ok(), "cannot create the history root");
    // --no-checkout leaves the folder empty until the sparse rules are set; --separate-git-dir
    // puts the repository in the history directory.
    auto cloned = run_git(identity_, parent.string(),
                          {"clone", "--quiet", "--no-checkout", "--separate-git-dir=" + hist.string(), "--",
                           source, folder});
    require(cloned.ok(), "clone: " + (cloned.ok() ? std::string() : cloned.error()));
    // Deletes the .git link file that clone writes, so the folder holds no git entry of its own.
    fs::remove(folder_path / ".git");
    require(git_sparse_set(identity_, folder).ok(), "sparse-checkout set");
    auto branch = run_git(identity_, folder, {"symbolic-ref", "--short", "HEAD"});
    require(branch.ok(), "symbolic-ref");
    // symbolic-ref prints the branch name with a trailing newline, which trim removes before the
    // checkout.
    require(run_git(identity_, folder, {"checkout", "--quiet", trim(branch.value())}).ok(), "checkout");
    require(apply_sparse_checkout(identity_, folder).ok(), "apply_sparse_checkout");
}

std::string GitFixture::server_git(const std::vector<std::string>& args) { return plain_git(other_, args); }

std::string GitFixture::server_commit(const std::string& path, const std::string& content,
                                      const std::string& message, const std::string& branch) {
    plain_git(other_, {"fetch", "--quiet", "origin"});
    // Goes through run_process rather than plain_git, so a missing remote branch returns a status
    // instead of throwing; the branch is then made from origin/main.
    const auto on_branch = run_process({"git", "checkout", "--quiet", "-B", branch, "origin/" + branch}, "",
                                       {{"LC_ALL", "C"}}, other_);
    if (on_branch.status != 0) plain_git(other_, {"checkout", "--quiet", "-B", branch, "origin/main"});
    write_file(other_ / path, content);
    // --literal-pathspecs and "--" make git take the path as written, even with glob characters or
    // a leading dash.
    plain_git(other_, {"--literal-pathspecs", "add", "--", path});
    plain_git(other_, {"commit", "--quiet", "-m", message});
    plain_git(other_, {"push", "--quiet", "origin", branch});
    // Answers the hash of the commit just pushed.
    return trim(plain_git(other_, {"rev-parse", "HEAD"}));
}

std::string GitFixture::server_remove(const std::string& path, const std::string& message,
                                      const std::string& branch) {
    plain_git(other_, {"fetch", "--quiet", "origin"});
    // Unlike server_commit, the branch must already exist on the server, or plain_git throws.
    plain_git(other_, {"checkout", "--quiet", "-B", branch, "origin/" + branch});
    plain_git(other_, {"--literal-pathspecs", "rm", "--quiet", "--", path});
    plain_git(other_, {"commit", "--quiet", "-m", message});
    plain_git(other_, {"push", "--quiet", "origin", branch});
    return trim(plain_git(other_, {"rev-parse", "HEAD"}));
}

void GitFixture::write(const std::string& rel, const std::string& content) { write_file(project_ / rel, content); }

std::string GitFixture::read(const std::string& rel) const { return read_file(project_ / rel); }

bool GitFixture::exists(const std::string& rel) const {
    std::error_code ec;
    // symlink_status counts a dangling link as present, and the error-code form answers false
    // instead of throwing.
    return fs::exists(fs::symlink_status(project_ / rel, ec));
}

void GitFixture::remove(const std::string& rel) { fs::remove_all(project_ / rel); }

Result<std::string> GitFixture::git(const std::vector<std::string>& args) const {
    return run_git(identity_, folder(), args);
}

std::string GitFixture::git_out(const std::vector<std::string>& args) const {
    auto r = git(args);
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    // The error names the command, e.g. "git fixture: git rev-parse HEAD: " followed by git's
    // error.
    require(r.ok(), "git" + cmd + ": " + (r.ok() ? std::string() : r.error()));
    return trim(r.value());
}

std::string GitFixture::commit_all(const std::string& message) {
    git_out({"add", "-A"});
    git_out({"commit", "--quiet", "-m", message});
    return git_out({"rev-parse", "HEAD"});
}

std::string GitFixture::plain_git(const fs::path& cwd, const std::vector<std::string>& args) {
    // A fixed identity, no signing and main as the default branch keep results independent of the
    // user's git config.
    std::vector<std::string> argv = {"git", "-c", "user.name=Otra Persona", "-c", "user.email=otra@example.com",
                                     "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    // GIT_TERMINAL_PROMPT=0 makes git fail rather than ask for credentials; a non-zero status
    // throws with git's error output.
    auto r = run_process(argv, "", {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}}, cwd);
    if (r.status != 0) {
        std::string cmd;
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error("git fixture: git" + cmd + " failed in " + cwd.string() + ": " + r.err);
    }
    return r.out;
}

std::map<std::string, std::string> GitFixture::files_at(const fs::path& repo, const std::string& ref) {
    std::map<std::string, std::string> files;
    // Names are NUL-separated so any file name splits correctly; each blob is read as ref:path,
    // e.g. "main:docs/a.txt".
    for (const auto& path : split_nul(plain_git(repo, {"ls-tree", "-r", "-z", "--name-only", ref})))
        files[path] = plain_git(repo, {"cat-file", "blob", ref + ":" + path});
    return files;
}

std::map<std::string, std::string> GitFixture::files_under(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // Keys are paths relative to dir; only entries that are regular files are read.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    return files;
}

std::string GitFixture::adopting_git(const fs::path& dir, const std::string& folder) {
    require(ensure_dir(history_root()).ok(), "cannot create the history root");
    const fs::path script = dir / "git-que-adopta";
    // The wrapper moves a .git directory in its working folder into the folder's history directory
    // when ls-tree is among its arguments, then runs git with the same arguments. The " $* "
    // padding matches ls-tree only as a whole word.
    write_file(script, "#!/bin/sh\n"
                       "case \" $* \" in *' ls-tree '*) [ -d .git ] && mv .git '" +
                           history_dir(folder).string() + "' ;; esac\n"
                           "exec git \"$@\"\n");
    // Replaces the permissions with read, write and execute for the owner only, so the script can
    // run.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

}  // namespace nimbrel::test
