// The window used with the keyboard alone: dialogs hold the focus and give it
// back, the run of an action opens with Enter, an actions panel that failed
// reads again once the server answers, and a long collision keeps its card's
// buttons in view.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ui/page_world.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

class KeyboardTest : public PageWorld {
protected:
    bool focus_in_dialog() {
        return run_script("return document.getElementById('modal-root').contains(document.activeElement);") ==
               Json(true);
    }
    // The focused element, told briefly for a failure's message.
    std::string focused() {
        return run_script("const a = document.activeElement;"
                          "return a.tagName + '.' + a.className + ' ' + a.textContent.trim().slice(0, 30);")
            .get<std::string>();
    }
    // Redraws the view while a dialog is open, as an event from the program does.
    void repaint() {
        ASSERT_EQ(module_answer("ground.js", "m.render(); return true;"), true);
    }
};

TEST_F(KeyboardTest, DialogsKeepTabInsideAndGiveTheFocusBackToTheirOpener) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    struct Case {
        const char* what;
        std::string opener;  // the control, pressed with Enter
        bool repaint;        // the view is redrawn while the dialog is open
    };
    const std::vector<Case> cases = {
        {"add", ".page-head [data-act='add']", false},
        {"working versions", c + " [data-act='branches']", true},
        {"help", c + " [data-act='help']", false},
        {"danger confirmation, nothing focused", c + " [data-act='remove']", true},
        {"settings", ".head-actions > [data-act='settings']", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(wait_for("const b = document.querySelector(" + js_text(k.opener) + "); return !!b && !b.disabled;"));
        run_script("document.querySelector(arguments[0]).focus();", Json::array({k.opener}));
        keys(kEnter);
        ASSERT_TRUE(wait_for("return !!document.querySelector('#modal-root .modal h2');"));
        // The dialog fills itself in after it opens: let it settle.
        std::this_thread::sleep_for(500ms);
        if (k.repaint) repaint();
        // More presses than any of these dialogs has controls, so each goes round at least once.
        for (const std::string& key : {std::string(kTab), std::string(kShift) + kTab}) {
            std::vector<std::string> left;
            for (int i = 0; i < 14; ++i) {
                keys(key);
                if (!focus_in_dialog()) left.push_back(focused());
            }
            EXPECT_EQ(left, std::vector<std::string>{}) << (key == kTab ? "Tab" : "Shift+Tab");
        }
        keys(kEscape);
        ASSERT_TRUE(wait_for("return !document.querySelector('#modal-root .backdrop');"));
        EXPECT_EQ(run_script("return document.activeElement === document.querySelector(arguments[0]);",
                             Json::array({k.opener})),
                  true)
            << focused();
        EXPECT_EQ(run_script("return document.getElementById('app').inert;"), false);
    }
}

TEST_F(KeyboardTest, TheRunOfAnActionOpensWithEnter) {
    server_repo("web", {});
    gitea().control("add_run", {{"owner", "ana"}, {"name", "web"}, {"workflow", "desplegar.yml"},
                                {"title", "Desplegar"}, {"run_plan", Json::array({"success"})}});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    click(c + " [data-act='toggle-panel']");
    const std::string name = c + " .run-row button[data-act='run-detail']";
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(name) + ");", 30s)) << program_stderr();
    // Tab goes from the panel's last button on to the run.
    run_script("document.querySelector(arguments[0]).focus();", Json::array({c + " [data-act='publish']"}));
    keys(kTab);
    ASSERT_EQ(run_script("return document.activeElement === document.querySelector(arguments[0]);",
                         Json::array({name})),
              true);
    screenshot("ejecucion-enfocada");
    keys(kEnter);
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " li.run-detail") + ");", 30s))
        << program_stderr();
    EXPECT_EQ(run_script("return document.querySelector(arguments[0]).getAttribute('aria-expanded');",
                         Json::array({name})),
              "true");
}

TEST_F(KeyboardTest, AFailedActionsPanelReadsAgainWhenTheServerAnswersAgain) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    // Every connection is cut before an answer, git's included.
    gitea().control("script", {{"method", ""}, {"path", "."}, {"status", 0}, {"drop", true}, {"times", 0}});
    click(c + " [data-act='toggle-panel']");
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " .panel .error") + ");", 60s))
        << program_stderr();
    gitea().clear_scripts();
    ASSERT_TRUE(invoke("refresh_now").ok);
    EXPECT_TRUE(wait_text(c + " .panel-head", "Versión más reciente")) << text(c + " .panel");
}

TEST_F(KeyboardTest, ALongCollisionListScrollsAndTheCardsButtonsStayInView) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    const Json got = module_answer("ground.js", R"JS(
        const files = Array.from({length: 40}, (_, i) => `carpeta/archivo-${i}.txt`);
        m.state.conflicts.set(arguments[0], {ok: false, message: 'Tus cambios chocan con los del servidor.', conflicts: files});
        m.render();
        const card = document.querySelector(arguments[1]);
        card.scrollIntoView({block: 'start'});
        const list = card.querySelector('.conflict ul');
        const button = card.querySelector('[data-act="resolve-conflicts"]').getBoundingClientRect();
        return {scrolls: list.scrollHeight > list.clientHeight, bottom: button.bottom, view: window.innerHeight,
                card: card.getBoundingClientRect().height};)JS",
                                   Json::array({p["id"], c}));
    ASSERT_TRUE(got.contains("scrolls")) << got.dump();
    EXPECT_EQ(got["scrolls"], true);
    EXPECT_LE(got["bottom"].get<double>(), got["view"].get<double>()) << got.dump();
    screenshot("choque-largo");
}

}  // namespace
}  // namespace nimbrel::test
