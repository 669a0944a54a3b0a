#pragma once
// The window tests of the page's views: a person signed in as "ana" against
// the test Gitea server, with projects added the program's own way, and the
// page's modules at hand in the program's engine.
#include <map>
#include <string>

#include "ui/page_steps.h"

namespace nimbrel::test {

// `s` as a JavaScript string literal.
std::string js_text(const std::string& s);

class PageWorld : public PageTest {
protected:
    // Repository ana/<repo> on the server, its first commit holding `files`
    // besides README.md.
    void server_repo(const std::string& repo, const std::map<std::string, std::string>& files);
    // A commit of another person on the server's main version.
    void server_commit(const std::string& repo, const std::map<std::string, std::string>& files);
    // The text of `path` on `ref` in the server's repository.
    std::string server_file(const std::string& repo, const std::string& path, const std::string& ref = "main");
    // Runs git in the server's bare repository.
    std::string server_git(const std::string& repo, const std::vector<std::string>& args);

    // Starts the program, signs in, adds ana/<repo> below HOME/Proyectos,
    // checks it, and shows the page signed in with its card. Answers the
    // project's view.
    Json open_with_project(const std::string& repo, UiOptions options = {});

    // The card of the project in CSS.
    static std::string card(const Json& project);

    // with_module for a body that returns its answer.
    Json module_answer(const std::string& module, const std::string& body, const Json& args = Json::array());
};

}  // namespace nimbrel::test
