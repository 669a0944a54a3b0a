// The sign-in form under repaints the person did not ask for.
#include <gtest/gtest.h>

#include "ui/page_steps.h"

namespace nimbrel::test {
namespace {

class SignInFormTest : public PageTest {};

// An update event repaints at once, even while someone types; the sign-in
// form keeps what was typed and where the cursor was.
TEST_F(SignInFormTest, AnUpdateEventKeepsWhatWasTyped) {
    start();
    ASSERT_TRUE(wait_for("return !!document.querySelector('#login-form')"));
    type("#login-form [name=username]", "ana");
    type("#login-form [name=password]", "secreto");
    run_script("document.querySelector('#login-form [name=password]').focus()");
    ASSERT_TRUE(invoke("automation_emit",
                       {{"event", "update-status"},
                        {"payloads", Json::array({{{"state", "downloading"}, {"message", "Descargando"}}})}})
                    .ok);
    // The repaint has happened once the form is a new element.
    run_script("document.querySelector('#login-form').dataset.old = '1'");
    ASSERT_TRUE(invoke("automation_emit",
                       {{"event", "update-status"},
                        {"payloads", Json::array({{{"state", "error"}, {"message", "No se pudo"}}})}})
                    .ok);
    ASSERT_TRUE(wait_for("return !document.querySelector('#login-form').dataset.old"));
    EXPECT_EQ(run_script("const f = document.querySelector('#login-form');"
                         "return [f.elements.username.value, f.elements.password.value, document.activeElement.name]"),
              Json::array({"ana", "secreto", "password"}));

    type("#login-form [name=password]", "!");
    EXPECT_EQ(run_script("return document.querySelector('#login-form').elements.password.value"), "secreto!");
}

// Someone on the keyboard can type at once, and after signing in goes on from the top of their projects.
TEST_F(SignInFormTest, FocusStartsInTheUserNameAndThenAtTheProjectList) {
    gitea().add_user("ana", "secreto", "Ana Pérez");
    start();
    ASSERT_TRUE(wait_for("return !!document.querySelector('#login-form')"));
    EXPECT_EQ(run_script("return document.activeElement.name;"), "username");
    type("#login-form [name=username]", "ana");
    type("#login-form [name=password]", "secreto");
    // Where the focus lands, noted as it happens: a repaint for an event of the program may follow at once.
    run_script("window.landed = [];"
               "document.addEventListener('focusin', (e) => window.landed.push("
               "  e.target === document.querySelector('main.page section.list button') ? 'list start' : e.target.tagName));");
    keys(kEnter);
    ASSERT_TRUE(wait_for("return !!document.querySelector('main.page section.list')")) << text("#login-error");
    // A repaint right after may hand the focus back to the same button: every landing is the list's start.
    const Json landed = run_script("return window.landed;");
    ASSERT_FALSE(landed.empty());
    for (const auto& where : landed) EXPECT_EQ(where, "list start") << landed.dump();
}

}  // namespace
}  // namespace nimbrel::test
