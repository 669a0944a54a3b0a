#pragma once
// Steps of the window tests that drive the page as a person does: signing in
// through the form, waiting for texts, pressing buttons by their label, and
// calling the page's own modules in the program's engine.
#include <string>

#include "ui/ui_fixture.h"

namespace nimbrel::test {

class PageTest : public UiTest {
protected:
    // Signs in through the sign-in form and waits for the project list.
    void sign_in(const std::string& login, const std::string& password);

    // Waits until an element matching `css` holds `needle` in its text.
    bool wait_text(const std::string& css, const std::string& needle);
    // Waits until an enabled element matching `css` holds `label` in its text, then presses it.
    bool press(const std::string& css, const std::string& label);
    // Waits until the message line shows exactly `message`.
    bool wait_toast(const std::string& message);
    // The texts of every element matching `css`, in document order.
    std::vector<std::string> texts(const std::string& css);

    // Adds the test server's <owner>/<repo> below `parent` through add_project.
    InvokeResult add_project(const std::string& owner, const std::string& repo, const std::filesystem::path& parent);

    // Runs `body` in the page with `m` bound to the module web/<module>; the
    // body calls `done` with its answer (it may await). Errors answer "error: …".
    Json with_module(const std::string& module, const std::string& body, const Json& args = Json::array());
};

}  // namespace nimbrel::test
