/*
 * Implements PageTest's page-driving steps on top of UiTest's helpers. Each step either builds a
 * JavaScript snippet for wait_for, run_script or run_async, or calls a program command through
 * invoke. C++ strings go into the scripts through json_dump, so quotes or markup in selectors,
 * labels and messages become JavaScript string literals and cannot break the script. sign_in
 * expects the sign-in form to appear; the other steps wait on whatever the page currently shows.
 */
#include "ui/page_steps.h"

namespace nimbrel::test {

void PageTest::sign_in(const std::string& login, const std::string& password) {
    // ASSERT in a void method returns at once, so nothing is typed when the form never appears.
    ASSERT_TRUE(wait_for("return !!document.querySelector('#login-form')"));
    type("input[name=username]", login);
    type("input[name=password]", password);
    click("#login-form button[type=submit]");
    // A heading inside main.page marks the signed-in view. On failure the message adds the form's
    // error text, so a refused password shows why.
    ASSERT_TRUE(wait_for("return !!document.querySelector('main.page h1')")) << text("#login-error");
}

bool PageTest::wait_text(const std::string& css, const std::string& needle) {
    // json_dump of a Json string gives a quoted, escaped literal. some() accepts any one matching
    // element whose text contains the needle.
    return wait_for("return Array.from(document.querySelectorAll(" + json_dump(Json(css)) +
                    ")).some((e) => e.textContent.includes(" + json_dump(Json(needle)) + "))");
}

bool PageTest::press(const std::string& css, const std::string& label) {
    // The script answers false while no enabled match exists, so wait_for keeps retrying. The
    // click runs inside the same script call that found the element. find() takes the first match
    // in document order.
    return wait_for("const e = Array.from(document.querySelectorAll(" + json_dump(Json(css)) +
                    ")).find((x) => !x.disabled && x.textContent.includes(" + json_dump(Json(label)) +
                    ")); if (!e) return false; e.click(); return true;");
}

bool PageTest::wait_toast(const std::string& message) {
    // Strict equality, unlike wait_text's includes. A toast whose text only contains `message`
    // does not count, and a hidden toast never counts.
    return wait_for("const t = document.getElementById('toast'); return !t.hidden && t.textContent === " +
                    json_dump(Json(message)));
}

std::vector<std::string> PageTest::texts(const std::string& css) {
    // css travels as arguments[0] instead of being spliced into the script, so it needs no
    // escaping. Each text is trimmed.
    const Json all = run_script("return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent.trim())",
                                Json::array({css}));
    return all.get<std::vector<std::string>>();
}

InvokeResult PageTest::add_project(const std::string& owner, const std::string& repo,
                                   const std::filesystem::path& parent) {
    // cloneUrl comes from the test server for the same owner and repo. parent is passed as the
    // path's native string.
    return invoke("add_project", {{"fullName", owner + "/" + repo},
                                  {"owner", owner},
                                  {"repo", repo},
                                  {"cloneUrl", gitea().clone_url(owner, repo)},
                                  {"parent", parent.string()},
                                  {"reuse", false}});
}

Json PageTest::with_module(const std::string& module, const std::string& body, const Json& args) {
    // The module path is taken relative to the page. fail answers done with "error: " plus the
    // stack when the thrown value has one, so a rejected import or a throwing body still ends the
    // wait.
    return run_async("const fail = (e) => done('error: ' + (e && e.stack ? e.stack : e));\n"
                     "import('./" + module + "').then(async (m) => {\n" + body + "\n}).catch(fail);",
                     args);
}

}  // namespace nimbrel::test
