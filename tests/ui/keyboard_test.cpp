// The window used with the keyboard alone: dialogs hold the focus and give it
// back, a repaint that takes the focused control away leaves the focus near
// it, the run of an action opens with Enter, an actions panel that failed
// reads again once its project is back online (or at the next refresh when
// its reading never reached the server), a button that turns itself off has
// the focus again after its work, the help dialog keeps its focused item, and
// a long collision keeps its card's buttons in view.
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
    // From now on notes, after every change of the view, whether the focus was left on the page's body
    // ("body") and whether `card` showed its busy label ("busy").
    void watch_repaints(const std::string& card) {
        run_script(R"JS(
            const card = arguments[0];
            window.repaints = {body: 0, busy: 0};
            if (window.repaintWatch) window.repaintWatch.disconnect();
            window.repaintWatch = new MutationObserver(() => {
              if (!document.activeElement || document.activeElement === document.body) window.repaints.body++;
              if (document.querySelector(card + ' .busy-label')) window.repaints.busy++;
            });
            window.repaintWatch.observe(document.getElementById('app'), {childList: true, subtree: true});
            return true;)JS",
                   Json::array({card}));
    }
    // Waits until `card` has been busy and is no longer.
    bool busy_ended(const std::string& card) {
        return wait_for("return window.repaints.busy > 0 && !document.querySelector(" + js_text(card + " .busy-label") +
                            ");",
                        60s);
    }
    bool focus_on(const std::string& css) {
        return run_script("return document.activeElement === document.querySelector(arguments[0]);",
                          Json::array({css})) == Json(true);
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
        {"danger confirmation", c + " [data-act='remove']", true},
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

TEST_F(KeyboardTest, AnOperationStartedFromTheKeyboardLeavesTheFocusOnItsCard) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    struct Case {
        const char* what;
        std::string opener;  // the card's control, pressed with Enter; the busy card replaces it
        bool dialog;         // it opens a dialog whose Enter starts the operation
    };
    const std::vector<Case> cases = {
        {"Descargar del servidor", c + " [data-act='update']", false},
        {"Solicitar revisión, then Integrar en la principal", c + " button.primary[data-act='request-review']", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.dialog) {
            ASSERT_TRUE(invoke("create_branch", {{"id", "ana/web"}, {"name", "informe"}}).ok);
            write_file(env().home() / "Proyectos" / "web" / "informe.txt", "ventas\n");
            const auto saved = invoke("save_and_push", {{"id", "ana/web"}, {"message", "Informe"}});
            ASSERT_TRUE(saved.ok) << saved.error;
        } else {
            server_commit("web", {{"nuevo.txt", "hola\n"}});
        }
        ASSERT_TRUE(invoke("refresh_now").ok);
        ASSERT_TRUE(wait_for("const b = document.querySelector(" + js_text(k.opener) + "); return !!b && !b.disabled;"))
            << text(c);
        run_script("document.querySelector(arguments[0]).focus();", Json::array({k.opener}));
        watch_repaints(c);
        keys(kEnter);
        if (k.dialog) {
            ASSERT_TRUE(wait_for("return !!document.querySelector('#review-form');", 30s)) << program_stderr();
            keys(kEnter);
        }
        ASSERT_TRUE(busy_ended(c)) << text(c);
        EXPECT_EQ(run_script("return window.repaints.body;"), 0);
        EXPECT_TRUE(focus_on(c)) << focused();
        // The next Tab goes on inside the same card.
        keys(kTab);
        EXPECT_EQ(run_script("return document.querySelector(arguments[0]).contains(document.activeElement);",
                             Json::array({c})),
                  true)
            << focused();
    }
}

TEST_F(KeyboardTest, CancellingAConfirmationFromTheAccountMenuGivesTheFocusToTheMenusButton) {
    server_repo("web", {});
    open_with_project("web");
    const std::string menu = "[data-act='user-menu']";
    struct Case {
        const char* entry;
        bool keyboard;  // opened and cancelled with the keyboard, else with the mouse
    };
    for (const Case& k : {Case{"logout", true}, Case{"quit", false}}) {
        SCOPED_TRACE(k.entry);
        const std::string entry = std::string(".menu [data-act='") + k.entry + "']";
        run_script("document.querySelector(arguments[0]).focus();", Json::array({menu}));
        keys(kEnter);
        ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(entry) + ");"));
        if (k.keyboard) {
            run_script("document.querySelector(arguments[0]).focus();", Json::array({entry}));
            keys(kEnter);
        } else {
            click(entry);
        }
        ASSERT_TRUE(wait_for("return !!document.querySelector('#modal-root #confirm-ok');"));
        if (k.keyboard) {
            keys(std::string(kShift) + kTab);
            ASSERT_EQ(run_script("return document.activeElement.textContent;"), "Cancelar");
            keys(kEnter);
        } else {
            click("#modal-root [data-close]");
        }
        ASSERT_TRUE(wait_for("return !document.querySelector('#modal-root .backdrop');"));
        EXPECT_TRUE(focus_on(menu)) << focused();
        EXPECT_TRUE(program_running());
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

TEST_F(KeyboardTest, AFailedActionsPanelReadsAgainOnceWhenItsProjectIsBackOnline) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    // The versions cannot be read while git and the rest of the server answer: the project stays online.
    const Json tags_fail = {{"method", "GET"}, {"path", "/repos/ana/web/tags"}, {"status", 500}, {"times", 0}};
    gitea().control("script", tags_fail);
    click(c + " [data-act='toggle-panel']");
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " .panel .error") + ");", 60s))
        << program_stderr();
    // The panel's record: a reading again replaces it. `refresh` ends once the page has taken the events.
    const auto record_kept = [&](const std::string& name) {
        return module_answer("ground.js", "return m.state.panels.get(arguments[0]) === window[arguments[1]];",
                             Json::array({p["id"], name})) == Json(true);
    };
    const auto refresh = [&] {
        ASSERT_TRUE(invoke("refresh_now").ok);
        ASSERT_EQ(module_answer("ground.js", "return true;"), true);
    };
    const auto keep = [&](const std::string& name) {
        module_answer("ground.js",
                      "window.panels = m.state.panels; window[arguments[1]] = m.state.panels.get(arguments[0]); return true;",
                      Json::array({p["id"], name}));
    };
    keep("failed");
    refresh();
    EXPECT_TRUE(record_kept("failed")) << "read again while online";
    const auto offline = [&] {
        // Every connection is cut before an answer, git's included.
        gitea().control("script", {{"method", ""}, {"path", "."}, {"status", 0}, {"drop", true}, {"times", 0}});
        refresh();
        EXPECT_EQ(module_answer("ground.js", "return m.state.projects.find((x) => x.id === arguments[0]).status.online;",
                                Json::array({p["id"]})),
                  false);
        gitea().clear_scripts();
    };
    offline();
    EXPECT_TRUE(record_kept("failed")) << "read again while offline";

    // Back online with the versions still failing: read once, and not at the next refresh.
    gitea().control("script", tags_fail);
    refresh();
    ASSERT_TRUE(wait_for("const d = window.panels.get(" + js_text(p["id"].get<std::string>()) +
                         "); return d !== window.failed && !!d.error;",
                         60s))
        << text(c + " .panel");
    keep("again");
    refresh();
    EXPECT_TRUE(record_kept("again")) << "read again at a later refresh";

    // Once the server answers, the panel comes back the next time the project is back online.
    gitea().clear_scripts();
    offline();
    refresh();
    EXPECT_TRUE(wait_text(c + " .panel-head", "Versión más reciente")) << text(c + " .panel");
}

TEST_F(KeyboardTest, AButtonThatTurnsItselfOffWhileItWorksHasTheFocusAgainAfterwards) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    struct Case {
        const char* what;
        std::string button;  // pressed with Enter; it is turned off while the projects are checked
        bool offline;        // the server cuts every connection, so the card shows "Reintentar"
    };
    const std::vector<Case> cases = {
        {"Comprobar ahora", ".head-actions > [data-act='refresh-all']", false},
        {"Reintentar", c + " [data-act='refresh-all']", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.offline) {
            gitea().control("script", {{"method", ""}, {"path", "."}, {"status", 0}, {"drop", true}, {"times", 0}});
            ASSERT_TRUE(invoke("refresh_now").ok);
        }
        // A slow answer keeps the button off for a while.
        gitea().control("script", {{"method", ""}, {"path", "info/refs"}, {"status", 0}, {"delay_ms", 800}, {"times", 1}});
        ASSERT_TRUE(wait_for("const b = document.querySelector(" + js_text(k.button) + "); return !!b && !b.disabled;", 30s))
            << text("#app");
        run_script("window.pressed = document.querySelector(arguments[0]); window.pressed.focus(); return true;",
                   Json::array({k.button}));
        keys(kEnter);
        ASSERT_TRUE(wait_for("return window.pressed.disabled || !window.pressed.isConnected;"));
        // Once the check is over and the view repainted, the button (a new one) has the focus again.
        EXPECT_TRUE(wait_for("const b = document.querySelector(" + js_text(k.button) +
                                 "); return !!b && b !== window.pressed && !b.disabled && document.activeElement === b;",
                             60s))
            << focused();
        gitea().clear_scripts();
    }
}

TEST_F(KeyboardTest, TheHelpDialogKeepsTheFocusedItemWhenTheActionsArrive) {
    const std::string workflow = "on:\n  workflow_dispatch:\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo\n";
    server_repo("web", {{".gitea/workflows/desplegar.yml", "name: Desplegar\n" + workflow},
                        {".gitea/workflows/borrar.yml", "name: Borrar caché\n" + workflow}});
    server_git("web", {"tag", "v1.0.0", "main"});
    const Json p = open_with_project("web");
    ASSERT_EQ(p["status"].value("version", ""), "v1.0.0") << p.dump();
    const std::string help = card(p) + " [data-act='help']";
    ASSERT_TRUE(wait_for("const b = document.querySelector(" + js_text(help) + "); return !!b && !b.disabled;"));
    // The dialog opens and the focus moves to "Versiones de trabajo" before the actions are read.
    ASSERT_EQ(run_script(R"JS(
        document.querySelector(arguments[0]).click();
        const item = Array.from(document.querySelectorAll('#modal-root .help-list button'))
          .find((b) => b.textContent === 'Versiones de trabajo');
        item.focus();
        return !document.querySelector('#modal-root .help-list .spinner') ? 'no spinner' : document.activeElement.textContent;)JS",
                         Json::array({help})),
              "Versiones de trabajo");
    ASSERT_TRUE(wait_for("return document.querySelectorAll('#modal-root .help-list button').length === 3;", 30s))
        << text("#modal-root");
    EXPECT_EQ(run_script("return document.activeElement.textContent;"), "Versiones de trabajo");
    keys(kEnter);
    ASSERT_TRUE(wait_for("return !!document.querySelector('#modal-root .modal h2');"));
    EXPECT_EQ(run_script("return !!document.getElementById('run-form');"), false) << text("#modal-root");
}

TEST_F(KeyboardTest, AnActionsPanelReadsAgainAtTheNextRefreshOnlyWhenTheServerNeverAnswered) {
    server_repo("web", {});
    const Json p = open_with_project("web");
    const std::string c = card(p);
    struct Case {
        const char* what;
        Json script;        // the versions' request fails once so; git and the rest of the server answer
        const char* error;  // how the panel's failure begins
        bool reads_again;   // at the next refresh, while the project stays online
    };
    const std::vector<Case> cases = {
        {"a connection cut before any answer", {{"status", 0}, {"drop", true}},
         "Error de comunicación con el servidor: se cortó la conexión", true},
        {"a gateway's 502 while the server restarts",
         {{"status", 502}, {"body", "<html><body><h1>502 Bad Gateway</h1></body></html>"},
          {"headers", {{"Content-Type", "text/html"}}}},
         "El servidor respondió 502: <html>", true},
        {"the server's own 500", {{"status", 500}, {"body", R"({"message":"fallo interno"})"}},
         "El servidor respondió 500: fallo interno", false},
    };
    const auto tag_reads = [&] { return gitea().requests_matching("GET", "/repos/ana/web/tags").size(); };
    const auto refresh = [&] {
        ASSERT_TRUE(invoke("refresh_now").ok);
        // The page has taken the refresh's events once it answers.
        ASSERT_EQ(module_answer("ground.js", "return true;"), true);
    };
    // A reading again replaces the panel's record, at once: `keep` notes the record, `record_kept` compares.
    const auto keep = [&] {
        module_answer("ground.js", "window.failed = m.state.panels.get(arguments[0]); return true;",
                      Json::array({p["id"]}));
    };
    const auto record_kept = [&] {
        return module_answer("ground.js", "return m.state.panels.get(arguments[0]) === window.failed;",
                             Json::array({p["id"]})) == Json(true);
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Json script = k.script;
        script["method"] = "GET";
        script["path"] = "/repos/ana/web/tags";
        gitea().control("script", script);
        click(c + " [data-act='toggle-panel']");
        ASSERT_TRUE(wait_text(c + " .panel .error", k.error)) << text(c + " .panel");
        keep();
        const size_t failed = tag_reads();
        refresh();
        if (k.reads_again) {
            EXPECT_TRUE(wait_text(c + " .panel-head", "Versión más reciente")) << text(c + " .panel");
            EXPECT_EQ(tag_reads(), failed + 1);
        } else {
            EXPECT_TRUE(record_kept()) << "read again while the server answers";
        }
        const size_t after_first = tag_reads();
        keep();
        refresh();
        EXPECT_TRUE(record_kept()) << "read again at a later refresh";
        EXPECT_EQ(tag_reads(), after_first);
        click(c + " [data-act='toggle-panel']");
        ASSERT_TRUE(wait_for("return !document.querySelector(" + js_text(c + " .panel") + ");"));
    }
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
