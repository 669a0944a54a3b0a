/*
 * Helpers for window tests that seed the test git server and open the page with one project ready.
 * server_repo and server_commit write to the server through its control calls, while server_git
 * and server_file read its bare repository with the git command. open_with_project adds the user,
 * starts the program, signs in, adds and refreshes the project, then reloads the page and waits
 * for the project's card. It throws at the first step that fails.
 */
#include "ui/page_world.h"

#include <stdexcept>

#include "util/json.h"

namespace nimbrel::test {

using namespace std::chrono_literals;

namespace {
constexpr const char* kPassword = "secreto";
}

// Dumping a JSON string gives a quoted, escaped literal that can be spliced into script text, so
// a"b becomes "a\"b".
std::string js_text(const std::string& s) { return json_dump(Json(s)); }

void PageWorld::server_repo(const std::string& repo, const std::map<std::string, std::string>& files) {
    gitea().create_repo("ana", repo);
    if (!files.empty()) server_commit(repo, files);
}

void PageWorld::server_commit(const std::string& repo, const std::map<std::string, std::string>& files) {
    Json changed = Json::object();
    for (const auto& [path, text] : files) changed[path] = text;
    gitea().control("commit", {{"owner", "ana"}, {"name", repo}, {"files", changed}, {"message", "Cambio de Luis"}});
}

std::string PageWorld::server_git(const std::string& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "--git-dir", (gitea().root() / "ana" / (repo + ".git")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    // A non-zero exit throws with git's stderr instead of returning partial output.
    if (r.status != 0) throw std::runtime_error("git in the server's " + repo + ": " + r.err);
    return r.out;
}

std::string PageWorld::server_file(const std::string& repo, const std::string& path, const std::string& ref) {
    return server_git(repo, {"show", ref + ":" + path});
}

Json PageWorld::open_with_project(const std::string& repo, UiOptions options) {
    gitea().add_user("ana", kPassword, "Ana Pérez", "ana@example.com");
    start(std::move(options));
    const auto login = invoke("login", {{"username", "ana"}, {"password", kPassword}});
    if (!login.ok) throw std::runtime_error("login: " + login.error);
    const auto parent = env().home() / "Proyectos";
    std::filesystem::create_directories(parent);
    const auto added = add_project("ana", repo, parent);
    if (!added.ok || added.value.empty()) throw std::runtime_error("add_project: " + added.error);
    const auto checked = invoke("refresh_now");
    if (!checked.ok || checked.value.empty()) throw std::runtime_error("refresh_now: " + checked.error);
    const Json project = checked.value.back();
    // The page learns of the session only at its start.
    run_script("setTimeout(() => location.reload(), 0); return true;");
    // The selector goes through js_text so its inner double quotes stay valid inside the
    // querySelector call.
    if (!wait_for("return !!document.querySelector(" + js_text(card(project) + " .tile") + ");", 30s)) {
        throw std::runtime_error("no card for " + repo + "\n" + program_stderr());
    }
    return project;
}

std::string PageWorld::card(const Json& project) {
    return "article.card[data-id=\"" + project["id"].get<std::string>() + "\"]";
}

Json PageWorld::module_answer(const std::string& module, const std::string& body, const Json& args) {
    // The body sits inside an async function whose result goes to done, so the body ends with a
    // return.
    return with_module(module, "done(await (async () => {\n" + body + "\n})());", args);
}

}  // namespace nimbrel::test
