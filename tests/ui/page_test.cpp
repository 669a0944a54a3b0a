// The page in the real program: signing in against the test Gitea server,
// project cards drawn from real repositories, and the operations a person
// starts from them. Every test fails on a content-security-policy violation.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "git/runner.h"
#include "lib/store.h"
#include "support/git_fixture.h"
#include "ui/ui_fixture.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Password the test account is created with in start_watched, and the one sign_in types unless
// given another.
constexpr const char* kPassword = "clave-de-ana";

// Records every policy violation the page reports from now on.
constexpr const char* kWatchPolicy = R"JS(
  if (!window.__violations) {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation',
      (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  }
  return true;)JS";

// For a project with id equipo/web this gives article.card[data-id="equipo/web"]. Tests append
// descendant selectors such as " .tile" to it.
std::string card(const Project& p) { return "article.card[data-id=\"" + p.id + "\"]"; }

// Turns a C++ string into a quoted JavaScript literal for splicing into scripts; for example,
// toast ok becomes "toast ok".
std::string js_text(const std::string& s) { return json_dump(Json(s)); }

// Fixture for whole-program page tests. It creates repositories on the test server, writes the
// store, starts the program and signs in through the page. After each test it checks that no
// policy violations were recorded since watching began.
class PageFlowTest : public UiTest {
protected:
    // The fixture's own project clone is turned off; each test clones its repositories through
    // server_project instead.
    PageFlowTest() : git_(env(), GitFixtureOptions{.clone_project = false}) {}

    // Checks only when watch_policy ran. A test that ends the program's session clears watching_
    // first, so TearDown does not script a closed window.
    void TearDown() override {
        if (watching_) {
            // `|| []` treats a missing list, meaning the listener was never installed in this
            // document, as no violations.
            EXPECT_EQ(run_script("return window.__violations || [];"), Json::array()) << "policy violations";
        }
    }

    // Repository equipo/<name> on the test server, cloned the program's way into <root>/proyectos/<name>.
    Project server_project(const std::string& name) {
        // The returned path of the bare repository is what the local clone reads from.
        const auto bare = gitea().create_repo("equipo", name);
        // Each clone sits under the test environment's root, so every test gets its own folders.
        const fs::path folder = env().root() / "proyectos" / name;
        git_.clone_project(folder, bare.string());
        // The id equipo/<name> is what card() matches. cloneUrl is the server's URL, not the bare
        // path the clone used; the silent-server test switches the remote to it.
        return Project{"equipo/" + name, name, "equipo", name, gitea().clone_url("equipo", name), folder.string()};
    }

    // Another person's commit on the server.
    void server_commit(const Project& p, const std::string& file, const std::string& content) {
        // Commits straight on the test server through its control call, so the local clone falls
        // behind until it fetches.
        gitea().control("commit", {{"owner", "equipo"},
                                   {"name", p.repo},
                                   {"files", {{file, content}}},
                                   {"message", "Cambio de Luis"}});
    }

    // Runs git in the project folder with the fixture's identity and returns its output.
    std::string project_git(const Project& p, const std::vector<std::string>& args) {
        auto r = run_git(git_.identity(), p.path, args);
        // Any git failure throws with the folder and git's error, failing the calling test instead
        // of letting it go on with a wrong repository.
        if (!r.ok()) throw std::runtime_error("git in " + p.path + ": " + r.error());
        return r.value();
    }

    void local_commit(const Project& p, const std::string& file, const std::string& content) {
        write_file(fs::path(p.path) / file, content);
        // -A stages every change, deletions included, so the commit holds the file just written.
        project_git(p, {"add", "-A"});
        // Commits only locally; nothing is pushed, so the project ends up ahead of the server.
        project_git(p, {"commit", "--quiet", "-m", "Cambio mío"});
    }

    // The subject of the newest commit of `branch` on the server.
    std::string server_subject(const Project& p, const std::string& branch = "main") {
        // Reads the bare repository the server keeps at <root>/equipo/<repo>.git directly,
        // bypassing the clone.
        const auto bare = gitea().root() / "equipo" / (p.repo + ".git");
        // trim drops the newline that git prints after the subject.
        return trim(GitFixture::plain_git(bare, {"log", "-1", "--format=%s", branch}));
    }

    // The store the program starts with: these projects, nobody signed in.
    void keep_projects(const std::vector<Project>& projects) {
        // A fresh Config with only the projects set; every other field keeps its default.
        Config config;
        config.projects = projects;
        // Must run before start so the program reads these projects. A failed save throws instead
        // of letting the test run on an older store.
        const auto saved = save_config(store_path(), config);
        if (!saved.ok()) throw std::runtime_error(saved.error());
    }

    void start_watched(UiOptions options = {}) {
        // The account has to exist on the server before the program starts, so that signing in can
        // succeed.
        gitea().add_user("ana", kPassword, "Ana Prueba", "ana@example.com");
        start(std::move(options));
        // Installs the violation listener right after start; violations from then on are
        // collected.
        watch_policy();
    }

    void watch_policy() {
        // The script guards on window.__violations, so a second call keeps the single listener and
        // the list so far.
        run_script(kWatchPolicy);
        watching_ = true;
    }

    // Only fills and submits the form. Unlike PageTest::sign_in it does not wait for the outcome,
    // so callers check for the list or the error themselves.
    void sign_in(const std::string& password = kPassword) {
        ASSERT_TRUE(wait_for("return !!document.querySelector('#login-form');"));
        type("[name='username']", "ana");
        type("[name='password']", password);
        click("#login-form button[type='submit']");
    }

    // Starts the program, signs in through the page and waits until every
    // project shows a status.
    void open_signed_in(UiOptions options = {}) {
        start_watched(std::move(options));
        sign_in();
        // The heading under .page-head appears once sign-in is accepted. The program's stderr is
        // attached on failure.
        ASSERT_TRUE(wait_for("return !!document.querySelector('.page-head h1');")) << program_stderr();
        // Waits up to 60 s until no tile still carries the checking title, since statuses come
        // from git talking to the server. With no cards, every() is true at once.
        ASSERT_TRUE(wait_for("return [...document.querySelectorAll('article.card .tile')]"
                             ".every((t) => t.title !== 'Comprobando…');",
                             60s));
    }

    // The page's ground module (its state) as `window.__page`.
    void expose_module() {
        // run_async waits for done, so window.__page is set by the time this returns.
        run_async("import('./ground.js').then((m) => { window.__page = m; done(true); });");
    }

    // Notes every busy label the card shows from now on.
    void watch_busy(const Project& p) {
        // The observer fires on any DOM change under #app and records each distinct busy label of
        // this card in first-seen order, so labels that vanish before the test looks are still
        // caught. The callback is an arrow function, so arguments[0] inside it is still the
        // script's selector argument.
        run_script(R"JS(
            window.__busy = [];
            new MutationObserver(() => {
              const label = document.querySelector(arguments[0] + ' .busy-label');
              if (label && !window.__busy.includes(label.textContent)) window.__busy.push(label.textContent);
            }).observe(document.getElementById('app'), {childList: true, subtree: true});
            return true;)JS",
                   Json::array({card(p)}));
    }

    // The window as a person sees it once the last change has been painted.
    void picture(const std::string& name) {
        // The first animation frame runs before the next paint and the nested one after it, so the
        // screenshot sees the painted change.
        run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        screenshot(name);
    }

    // Compares the whole class attribute: kind "ok" needs className exactly "toast ok".
    bool toast_is(const std::string& kind) {
        return wait_for("const t = document.getElementById('toast'); return !t.hidden && t.className === " +
                        js_text("toast " + kind) + ";");
    }

    // Classes and text of the card's first element of its actions (its next step).
    Json next_step(const Project& p) {
        // Answers "class:text", for example "primary:Subir al servidor". An element without
        // classes gives ":Reintentar".
        return run_script("const a = document.querySelector(arguments[0] + ' .actions').firstElementChild;"
                          "return a.className + ':' + a.textContent.trim();",
                          Json::array({card(p)}));
    }

    // The program sends `event` with `payload`, as its services do.
    void program_emits(const std::string& event, const Json& payload) {
        // Wraps the single payload in a payloads array for automation_emit; a refused command
        // fails the test.
        const auto sent = invoke("automation_emit", {{"event", event}, {"payloads", Json::array({payload})}});
        ASSERT_TRUE(sent.ok) << sent.error;
    }

    // Clones and inspects the tests' repositories with its own git identity.
    GitFixture git_;
    // Set by watch_policy; TearDown checks violations only while it is true.
    bool watching_ = false;
};

// A refused sign-in keeps what was typed and re-enables the button. A correct password then shows
// the list, and the program's session names the user.
TEST_F(PageFlowTest, SignInRefusedKeepsTheFieldsThenAcceptedShowsTheList) {
    const auto p = server_project("web");
    keep_projects({p});
    start_watched();
    ASSERT_TRUE(wait_for("return !!document.querySelector('#login-form');"));
    EXPECT_EQ(text(".hint"),
              "Tu contraseña no se guarda: Nimbrel crea un acceso propio y lo guarda protegido en el llavero del "
              "sistema.");
    picture("entrar-claro");
    // Switches to dark by writing the theme key and repainting through ground.js's own functions,
    // to picture the form in the dark theme.
    run_async("import('./ground.js').then((m) => { localStorage.setItem('nm.theme', 'dark'); m.applyTheme(); "
              "m.render(); done(true); });");
    // The footer image follows the theme.
    EXPECT_EQ(run_script("return document.querySelector('.login-foot img').getAttribute('src');"),
              "holv-blanco.png");
    picture("entrar-oscuro");
    // Removing the key and repainting restores the default theme before signing in.
    run_async("import('./ground.js').then((m) => { localStorage.removeItem('nm.theme'); m.applyTheme(); m.render(); "
              "done(true); });");

    sign_in("equivocada");
    ASSERT_TRUE(wait_for("return document.getElementById('login-error').textContent !== '';"));
    EXPECT_EQ(text("#login-error"), "Usuario o contraseña incorrectos.");
    // After the refusal, both fields keep the typed values, and the submit button shows its idle
    // label and is enabled.
    EXPECT_EQ(run_script("const f = document.getElementById('login-form');"
                         "return [f.elements.username.value, f.elements.password.value,"
                         "        f.querySelector('button').textContent, f.querySelector('button').disabled];"),
              Json::array({"ana", "equivocada", "Conectar", false}));

    // The field is emptied first so that only the right password ends up in it.
    run_script("document.querySelector('[name=\"password\"]').value = ''; return true;");
    type("[name='password']", kPassword);
    click("#login-form button[type='submit']");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.page-head h1');")) << program_stderr();
    EXPECT_EQ(text(".page-head h1"), "Tus proyectos");
    EXPECT_EQ(run_script("return document.querySelectorAll('article.card').length;"), 1);
    // The session comes from the program through invoke, not from the page.
    const auto session = invoke("get_session");
    ASSERT_TRUE(session.ok) << session.error;
    EXPECT_EQ(session.value.value("username", ""), "ana");
}

// One project per status: verde untouched, amarillo with an untracked file, azul behind the
// server, rojo both ahead and behind, gris with its folder removed, and trabajo on a pushed branch
// while main moves on the server.
TEST_F(PageFlowTest, ListShowsACardPerLightAndTheWorkingVersionVariants) {
    const auto verde = server_project("verde");
    const auto amarillo = server_project("amarillo");
    write_file(fs::path(amarillo.path) / "nuevo.txt", "algo\n");
    const auto azul = server_project("azul");
    server_commit(azul, "precios.txt", "10\n");
    const auto rojo = server_project("rojo");
    server_commit(rojo, "suyo.txt", "suyo\n");
    local_commit(rojo, "mio.txt", "mío\n");
    const auto gris = server_project("gris");
    fs::remove_all(gris.path);
    const auto trabajo = server_project("trabajo");
    project_git(trabajo, {"switch", "--quiet", "-c", "mejora-informes"});
    local_commit(trabajo, "informe.txt", "borrador\n");
    // -u makes the branch track origin, so trabajo shows as up to date while the server's main has
    // one new commit.
    project_git(trabajo, {"push", "--quiet", "-u", "origin", "mejora-informes"});
    server_commit(trabajo, "README.md", "principal nueva\n");
    keep_projects({verde, amarillo, azul, rojo, gris, trabajo});
    open_signed_in();

    // Holds a reference, so the entries must not outlive the projects above.
    struct Expected {
        const Project& p;
        const char* dot;
        const char* label;
        const char* step;
    };
    // step uses next_step's "class:text" form; gris's retry control has no class, so its step
    // starts with a colon.
    const std::vector<Expected> expected = {
        {verde, "dot l-ok", "Al día", "badge ok:Al día"},
        {amarillo, "dot l-warn", "Cambios sin subir", "primary:Subir al servidor"},
        {azul, "dot l-info", "Novedades en el servidor", "primary:Descargar del servidor"},
        {rojo, "dot l-danger", "Requiere atención", "primary:Subir al servidor"},
        {gris, "dot l-gray", "Sin conexión", ":Reintentar"},
        {trabajo, "dot l-ok", "Al día", "primary:Solicitar revisión"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.p.id);
        EXPECT_EQ(run_script("return document.querySelector(arguments[0] + ' .tile .dot').className;",
                             Json::array({card(e.p)})),
                  e.dot);
        EXPECT_EQ(run_script("return document.querySelector(arguments[0] + ' .tile').title;",
                             Json::array({card(e.p)})),
                  e.label);
        EXPECT_EQ(next_step(e.p), e.step);
    }
    EXPECT_EQ(text(card(verde) + " .where"), "Principal");
    EXPECT_EQ(text(card(trabajo) + " .where.branch"), "mejora-informes");
    EXPECT_EQ(text(card(trabajo) + " .notice span"),
              "La versión principal tiene 1 novedad que no tienes en «mejora-informes».");
    // Four of the six need attention: amarillo, azul, rojo and gris. verde and trabajo are up to
    // date.
    EXPECT_EQ(text(".page-head p"), "6 proyectos · 4 necesitan tu atención.");
    picture("lista-claro");

    click("[data-act='theme']");
    ASSERT_TRUE(wait_for("return document.documentElement.dataset.theme === 'dark';"));
    picture("lista-oscuro");
    click("[data-act='user-menu']");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.user-menu .menu');"));
    picture("menu-oscuro");
}

TEST_F(PageFlowTest, SaveTypedIsUploadedWhileTheCardIsBusy) {
    const auto p = server_project("informes");
    write_file(fs::path(p.path) / "ventas.txt", "enero\n");
    keep_projects({p});
    open_signed_in();

    click(card(p) + " [data-act='start-save']");
    // Opening the save form puts focus in its textarea.
    EXPECT_EQ(run_script("return document.activeElement.matches(arguments[0] + ' textarea');",
                         Json::array({card(p)})),
              true);
    type(card(p) + " textarea", "Ventas de enero");
    // Watching starts before do-save so the short-lived busy label is recorded.
    watch_busy(p);
    click(card(p) + " [data-act='do-save']");
    ASSERT_TRUE(toast_is("ok")) << program_stderr();
    EXPECT_EQ(text("#toast"), "Cambios guardados y subidos.");
    // Exactly one busy label appears during the save: the upload one.
    EXPECT_EQ(run_script("return window.__busy;"), Json::array({"Subiendo al servidor…"}));
    EXPECT_EQ(server_subject(p), "Ventas de enero");
    EXPECT_TRUE(wait_for("return !!document.querySelector(" + js_text(card(p) + " .badge.ok") + ");"));
    // The save form closes after a successful save.
    EXPECT_EQ(run_script("return document.querySelector('.save-form') === null;"), true);

    // Nothing typed: the save carries the default message.
    write_file(fs::path(p.path) / "ventas.txt", "febrero\n");
    // A refresh is needed before the card sees the new change and offers start-save again.
    click(".head-actions > [data-act='refresh-all']");
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(card(p) + " [data-act='start-save']") +
                         ");"));
    click(card(p) + " [data-act='start-save']");
    click(card(p) + " [data-act='do-save']");
    std::string subject;
    // Polls up to 200 times at 100 ms (20 s) until the server's subject moves away from the first
    // save's message.
    for (int i = 0; i < 200 && (subject = server_subject(p)) == "Ventas de enero"; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    // The default subject carries a day/month/year date and an hour:minute time.
    EXPECT_TRUE(std::regex_search(subject, std::regex(R"(^Cambios del \d{1,2}/\d{1,2}/\d{4} a las \d\d:\d\d$)")))
        << subject;
}

// The server accepts the connection for one project and then says nothing,
// while the refresh fetches it. A save of that project ends with the refresh's
// wait, not after a second one; a save of another project is not held.
TEST_F(PageFlowTest, SaveBehindARefreshStuckOnASilentServerEndsWithItAndShowsTheConnectionLost) {
    using Clock = std::chrono::steady_clock;
    // Long enough that the other project's whole save fits in three quarters
    // of it on a busy machine.
    constexpr auto kFloor = 20s;
    const auto p = server_project("informes");
    const auto q = server_project("nominas");
    for (const auto& project : {p, q}) {
        // Over the server's smart HTTP, where it can fall silent.
        project_git(project, {"remote", "set-url", "origin", project.cloneUrl});
    }
    write_file(fs::path(p.path) / "ventas.txt", "enero\n");
    write_file(fs::path(q.path) / "enero.txt", "x\n");
    keep_projects({p, q});
    // Passes kFloor's 20 seconds to the program through this variable. The timing bounds below are
    // scaled from the same value.
    open_signed_in({.env = {{"NIMBREL_GIT_LOW_SPEED_TIME", std::to_string(kFloor.count())}}});
    const auto connection = [&] { return run_script("return document.querySelector('.conn').textContent;"); };
    EXPECT_EQ(connection(), "Conectado");
    const auto toast_says = [&](const std::string& message) {
        return wait_for("const t = document.getElementById('toast');"
                        "return !t.hidden && t.textContent === " + js_text(message) + ";",
                        30s);
    };
    const auto save = [&](const Project& project) {
        click(card(project) + " [data-act='start-save']");
        click(card(project) + " [data-act='do-save']");
    };

    const std::string fetch = "/equipo/informes\\.git/info/refs";
    // Scripts the server to go silent on informes' info/refs request. The fetch path is a regular
    // expression, hence the escaped dot.
    gitea().script("", fetch, 0, "", 600000, 0);
    click(".head-actions > [data-act='refresh-all']");
    // Waits up to 200 × 50 ms = 10 s until the refresh reaches the stalled request, so both saves
    // start while that fetch hangs.
    for (int i = 0; i < 200 && gitea().requests_matching("GET", fetch).empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(gitea().requests_matching("GET", fetch).empty()) << "the refresh never fetched";

    const auto started = Clock::now();
    // The two saves start back to back: p's must wait behind the stalled refresh, q's must not.
    save(p);
    save(q);
    // The first success toast is q's, since p's upload is still held.
    ASSERT_TRUE(toast_says("Cambios guardados y subidos.")) << program_stderr();
    // Well before the refresh's fetch of the other project gives up.
    EXPECT_LT(Clock::now() - started, kFloor * 3 / 4) << "held by another project's fetch";
    // p's save ends together with the refresh's stall and reports the server as silent.
    ASSERT_TRUE(toast_says("El servidor no responde.")) << program_stderr();
    // 8/5 of 20 s is 32 s: more than one 20 s stall but less than two, so a second full wait after
    // the refresh's would fail this.
    EXPECT_LT(Clock::now() - started, kFloor * 8 / 5);
    EXPECT_EQ(connection(), "Sin conexión");
    // p's card is no longer busy after the failure.
    EXPECT_EQ(run_script("return document.querySelector(arguments[0] + ' .busy-label') === null;",
                         Json::array({card(p)})),
              true);
    picture("servidor-mudo");

    // The server answers again: the project is free and the header connected.
    gitea().clear_scripts();
    click(".head-actions > [data-act='refresh-all']");
    // start-save is offered again once the refresh succeeds against the answering server.
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(card(p) + " [data-act='start-save']") + ");"));
    save(p);
    ASSERT_TRUE(toast_says("Cambios guardados y subidos.")) << program_stderr();
    EXPECT_TRUE(wait_for("return document.querySelector('.conn').textContent === 'Conectado';"));
}

TEST_F(PageFlowTest, DownloadBringsTheServerNews) {
    const auto p = server_project("catalogo");
    server_commit(p, "precios.txt", "10\n");
    keep_projects({p});
    open_signed_in();
    // A server commit the clone has not fetched makes downloading the card's first action.
    ASSERT_EQ(next_step(p), "primary:Descargar del servidor");

    watch_busy(p);
    click(card(p) + " [data-act='update']");
    ASSERT_TRUE(toast_is("ok")) << program_stderr();
    EXPECT_EQ(text("#toast"), "Proyecto actualizado.");
    // The server's new file is now in the working folder.
    EXPECT_EQ(read_file(fs::path(p.path) / "precios.txt"), "10\n");
    EXPECT_EQ(run_script("return window.__busy;"), Json::array({"Descargando del servidor…"}));
    EXPECT_TRUE(wait_for("return !!document.querySelector(" + js_text(card(p) + " .badge.ok") + ");"));
}

TEST_F(PageFlowTest, CollidingChangesShowTheConflictBoxAndSignOutClearsThePage) {
    const auto p = server_project("facturas");
    // Both sides change the same file, whose name contains markup, so the save collides and the
    // conflict list must show that name as plain text.
    local_commit(p, "<em>notas.txt", "mío\n");
    server_commit(p, "<em>notas.txt", "suyo\n");
    const auto q = server_project("nominas");
    write_file(fs::path(q.path) / "enero.txt", "x\n");
    keep_projects({p, q});
    open_signed_in();

    const auto collide = [&] {
        click(card(p) + " [data-act='start-save']");
        click(card(p) + " [data-act='do-save']");
        ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(card(p) + " .conflict") + ");"))
            << program_stderr();
    };
    collide();
    EXPECT_TRUE(toast_is("error"));
    EXPECT_EQ(run_script("return [...document.querySelectorAll(arguments[0] + ' .conflict li')]"
                         ".map((li) => li.textContent);",
                         Json::array({card(p)})),
              Json::array({"<em>notas.txt"}));
    // The box has a heading; its wording is not checked.
    EXPECT_NE(text(card(p) + " .conflict strong"), "");
    picture("conflicto-claro");

    // Dismissing removes the box. Colliding again leaves a conflict in state before the sign-out
    // below.
    click(card(p) + " [data-act='dismiss-conflict']");
    EXPECT_EQ(run_script("return document.querySelector('.conflict') === null;"), true);
    collide();

    // Signing out leaves nothing of this page for whoever signs in next.
    click(card(q) + " [data-act='start-save']");
    type(card(q) + " textarea", "a medias");
    click("[data-act='view-reviews']");
    ASSERT_TRUE(wait_for("return document.querySelector('h1').textContent === 'Revisiones' &&"
                         " !document.querySelector('main.page .spinner');"));
    click("[data-act='user-menu']");
    click(".menu [data-act='logout']");
    // Signing out asks for confirmation first.
    click("#confirm-ok");
    sign_in();
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(card(q)) + ");")) << program_stderr();
    // After signing back in, the page opens on the projects tab, not on the reviews view left
    // before.
    EXPECT_EQ(text(".tab.on"), "Proyectos");
    EXPECT_EQ(run_script("return [document.querySelectorAll('.conflict').length,"
                         "        document.querySelectorAll('.save-form').length];"),
              Json::array({0, 0}));
    expose_module();
    // Drafts, edits, conflicts and busy marks are empty, the pending count is zero, and the cached
    // review lists and detail are null.
    EXPECT_EQ(run_script("const s = window.__page.state;"
                         "return [s.drafts.size, s.editing.size, s.conflicts.size, s.busy.size, s.pendingCount,"
                         "        s.reviewLists, s.detail];"),
              Json::array({0, 0, 0, 0, 0, nullptr, nullptr}));
}

TEST_F(PageFlowTest, ProjectsChangedRepaintsOnlyTheListAndNeverUnderTyping) {
    const auto a = server_project("alfa");
    write_file(fs::path(a.path) / "x.txt", "x\n");
    const auto b = server_project("beta");
    keep_projects({a, b});
    open_signed_in();
    expose_module();
    // Script expression for beta's light class, reused in several checks.
    const std::string beta_dot = "document.querySelector(" + js_text(card(b) + " .tile .dot") + ").className";

    click(card(a) + " [data-act='start-save']");
    type(card(a) + " textarea", "a medio escribir");
    // A marker property on the list element lasts only as long as that element is not replaced, so
    // its presence shows no repaint happened.
    run_script("document.querySelector('section.list').__kept = true; return true;");
    server_commit(b, "nuevo.txt", "n\n");
    // refresh_now makes the program notice beta's new server commit.
    const auto refreshed = invoke("refresh_now");
    ASSERT_TRUE(refreshed.ok) << refreshed.error;
    // The new status reaches state while the repaint is held as pendingRender, because the
    // textarea has focus.
    ASSERT_TRUE(wait_for("const s = window.__page.state; return s.pendingRender === true &&"
                         " s.projects.find((p) => p.id === 'equipo/beta').status.light === 'azul';"));
    // The list element, beta's old light and the focus in the textarea are all untouched.
    EXPECT_EQ(run_script("return [document.querySelector('section.list').__kept === true, " + beta_dot +
                         ", document.activeElement.tagName];"),
              Json::array({true, "dot l-ok", "TEXTAREA"}));

    // Leaving the field repaints right after; the typed text survives.
    run_script("document.activeElement.blur(); return true;");
    // Blurring ends the typing, and the held repaint runs.
    ASSERT_TRUE(wait_for("return " + beta_dot + " === 'dot l-info';"));
    // The marker is gone because the list was redrawn, and the draft text comes back from state.
    EXPECT_EQ(run_script("return [document.querySelector('section.list').__kept === undefined,"
                         " document.querySelector(arguments[0] + ' textarea').value];",
                         Json::array({card(a)})),
              Json::array({true, "a medio escribir"}));

    // Another view only gets the new list, drawn when the person comes back.
    click("[data-act='view-reviews']");
    ASSERT_TRUE(wait_for("return document.querySelector('h1').textContent === 'Revisiones' &&"
                         " !document.querySelector('main.page .spinner');"));
    // Markers on the reviews page and on the current projects array show which of the two gets
    // replaced.
    run_script("document.querySelector('main.page').__kept = true;"
               "window.__page.state.projects.__old = true; return true;");
    write_file(fs::path(b.path) / "otro.txt", "o\n");
    ASSERT_TRUE(invoke("refresh_now").ok);
    // The projects array is replaced by a new one that lacks the __old marker.
    ASSERT_TRUE(wait_for("return !window.__page.state.projects.__old;"));
    // The reviews page element is kept, and no card is drawn over it.
    EXPECT_EQ(run_script("return document.querySelector('main.page').__kept === true &&"
                         " !document.querySelector('article.card');"),
              true);
    click("[data-act='view-projects']");
    // Back on projects, the list is drawn from the new data.
    EXPECT_TRUE(wait_for("return " + beta_dot + " !== 'dot l-info';"));
}

TEST_F(PageFlowTest, SettingsChangeTheIntervalAndTheTheme) {
    keep_projects({});
    open_signed_in();
    const std::string open_settings = ".head-actions > [data-act='settings']";
    // Sets the select's value in the page directly, without clicking an option.
    const auto pick_interval = [&](int minutes) {
        run_script("document.querySelector('[name=\"refresh\"]').value = String(arguments[0]); return true;",
                   Json::array({minutes}));
    };

    click(open_settings);
    ASSERT_TRUE(wait_for("return !!document.getElementById('settings-form');"));
    // On open, the select has focus, holds the current interval of 2 and lists seven choices; the
    // first choice turns automatic checks off.
    EXPECT_EQ(run_script("const s = document.querySelector('[name=\"refresh\"]');"
                         "return [document.activeElement === s, s.value, [...s.options].map((o) => o.text)];"),
              Json::array({true, "2",
                           Json::array({"Solo cuando pulse «Comprobar ahora»", "Cada minuto", "Cada 2 minutos",
                                        "Cada 5 minutos", "Cada 10 minutos", "Cada 15 minutos",
                                        "Cada 30 minutos"})}));
    EXPECT_EQ(text("#install-cli-result"), "Para usar Nimbrel desde el Terminal.");
    picture("ajustes-claro");
    pick_interval(5);
    click("#settings-form button[type='submit']");
    ASSERT_TRUE(toast_is("ok"));
    EXPECT_EQ(text("#toast"), "Ajustes guardados.");
    EXPECT_EQ(run_script("return document.getElementById('modal-root').children.length;"), 0);
    // rfind(..., 0) == 0 checks that the footer text starts with the sentence.
    EXPECT_EQ(text(".page-foot").rfind("Se comprueba automáticamente cada 5 minutos.", 0), 0u) << text(".page-foot");
    const auto settings = invoke("get_settings");
    ASSERT_TRUE(settings.ok) << settings.error;
    // Read back from the program, so the setting was stored and not only shown.
    EXPECT_EQ(settings.value.value("refreshMinutes", -1), 5);

    // Moving between sections drops a choice not saved.
    click(open_settings);
    ASSERT_TRUE(wait_for("return !!document.getElementById('settings-form');"));
    // Picks 0 without saving; returning to general later still shows 5.
    pick_interval(0);
    click("[data-section='apariencia']");
    ASSERT_TRUE(wait_for("return !!document.getElementById('theme-seg');"));
    EXPECT_EQ(run_script("return [...document.querySelectorAll('#theme-seg button')]"
                         ".map((b) => b.textContent + (b.classList.contains('on') ? ' *' : ''));"),
              Json::array({"Claro", "Oscuro", "Como el sistema *"}));
    EXPECT_EQ(text(".settings-body p"), "El tema de la ventana. «Como el sistema» sigue el modo claro u oscuro del sistema.");
    click("[data-theme-pick='dark']");
    ASSERT_TRUE(wait_for("return document.documentElement.dataset.theme === 'dark' &&"
                         " document.querySelector('[data-theme-pick=\"dark\"]').classList.contains('on');"));
    EXPECT_EQ(run_script("return localStorage.getItem('nm.theme');"), "dark");
    picture("apariencia-oscuro");
    // The empty pick follows the system. It removes the stored key, and the theme resolves to
    // light in this window.
    click("[data-theme-pick='']");
    ASSERT_TRUE(wait_for("return document.querySelector('[data-theme-pick=\"\"]').classList.contains('on');"));
    EXPECT_EQ(run_script("return [localStorage.getItem('nm.theme'), document.documentElement.dataset.theme];"),
              Json::array({nullptr, "light"}));
    click("[data-section='general']");
    ASSERT_TRUE(wait_for("return !!document.querySelector('[name=\"refresh\"]');"));
    EXPECT_EQ(run_script("return document.querySelector('[name=\"refresh\"]').value;"), "5");

    // The update check answers in its line, whether or not an update service answers.
    click("[data-section='acerca']");
    ASSERT_TRUE(wait_for("return !!document.getElementById('update-check');"));
    click("#update-check");
    ASSERT_TRUE(wait_for("const r = document.getElementById('update-result').textContent;"
                         "return r !== '' && r !== 'Comprobando…';"));
    // The button is enabled again once the answer is shown.
    EXPECT_EQ(run_script("return document.getElementById('update-check').disabled;"), false);
    picture("acerca-claro");

    click("[data-section='general']");
    ASSERT_TRUE(wait_for("return !!document.querySelector('[name=\"refresh\"]');"));
    // 0 turns automatic checks off, as the footer then states.
    pick_interval(0);
    click("#settings-form button[type='submit']");
    ASSERT_TRUE(wait_for("return document.getElementById('modal-root').children.length === 0;"));
    EXPECT_EQ(text(".page-foot").rfind("La comprobación automática está desactivada.", 0), 0u);
}

TEST_F(PageFlowTest, UpdateProgressAndWaitingReviewsArriveAsEvents) {
    keep_projects({});
    open_signed_in();

    // Progress repaints at once, even under typing; its bar is drawn through a style attribute.
    run_script("const i = document.createElement('input'); i.id = 'tecleo';"
               "document.querySelector('main.page').append(i); i.focus(); return true;");
    // A focused input is in place, so this shows progress repainting even during typing.
    program_emits("update-status", {{"state", "downloading"}, {"percent", 40}, {"message", "Descargando <1.0.13>"}});
    ASSERT_TRUE(wait_for("return !!document.querySelector('.update-banner');"));
    EXPECT_EQ(text(".update-banner strong"), "Descargando <1.0.13> 40 %");
    // Measures the inner element's width against the bar's: 40 percent rounds to 40.
    EXPECT_EQ(run_script("const bar = document.querySelector('.update-banner .bar');"
                         "return Math.round(100 * bar.firstElementChild.getBoundingClientRect().width /"
                         "                  bar.getBoundingClientRect().width);"),
              40);
    picture("actualizacion-claro");
    // A null percent while installing shows a spinner, with neither bar nor button.
    program_emits("update-status", {{"state", "installing"}, {"percent", nullptr}, {"message", "Instalando"}});
    ASSERT_TRUE(wait_for("return !!document.querySelector('.update-banner .spinner');"));
    EXPECT_EQ(run_script("return document.querySelectorAll('.update-banner .bar, .update-banner button').length;"),
              0);
    program_emits("update-status", {{"state", "error"}, {"percent", nullptr}, {"message", "No se pudo instalar."}});
    ASSERT_TRUE(wait_for("return !!document.querySelector('.update-banner.error');"));
    EXPECT_EQ(text(".update-banner.error span"), "No se pudo instalar.");
    click(".update-banner [data-act='dismiss-update']");
    EXPECT_TRUE(wait_for("return !document.querySelector('.update-banner');"));

    // The count of review requests waiting for the person shows on its tab.
    program_emits("reviews-changed", 3);
    ASSERT_TRUE(wait_for("return !!document.querySelector('.tab .count');"));
    EXPECT_EQ(text("[data-act='view-reviews'] .count"), "3");
    program_emits("reviews-changed", 0);
    EXPECT_TRUE(wait_for("return !document.querySelector('.tab .count');"));
}

TEST_F(PageFlowTest, ThemeChosenInTheHeaderSurvivesARestart) {
    keep_projects({});
    open_signed_in();
    ASSERT_EQ(run_script("return document.documentElement.dataset.theme;"), "light");
    click("[data-act='theme']");
    ASSERT_TRUE(wait_for("return document.documentElement.dataset.theme === 'dark';"));
    // Once dark, the header button's title offers the light theme.
    EXPECT_EQ(run_script("return document.querySelector('[data-act=\"theme\"]').title;"), "Tema claro");

    try {
        // Quits through the page's bridge; the exit code is checked next.
        run_script("window.nimbrel.invoke('quit_app'); return true;");
    } catch (const WebDriverError&) {
        // The program may end before the driver has the script's answer.
    }
    ASSERT_EQ(program_exit_code(), 0);
    // Cleared before the session ends, so TearDown does not script a closed window.
    watching_ = false;
    try {
        driver().delete_session();
    } catch (const WebDriverError&) {
        // The program is gone already.
    }
    // Removes <root>/ui/exit left by the first run before the program starts again.
    fs::remove(env().root() / "ui" / "exit");
    // A new session starts the program again through the support script; the test then expects the
    // dark theme back.
    driver().new_session(std::string(NIMBREL_TEST_SUPPORT_DIR) + "/nimbrel_under_driver.sh");
    ASSERT_TRUE(wait_for("return document.readyState === 'complete' && !!document.querySelector('.page-head h1');",
                         60s))
        << program_stderr();
    // The new document needs its own violation listener.
    watch_policy();
    EXPECT_EQ(run_script("return document.documentElement.dataset.theme;"), "dark");
}

TEST_F(PageFlowTest, HostileNamesAreShownAsText) {
    auto p = server_project("hostil");
    // Name, owner and branch all carry markup. The page must show them as characters, so neither
    // id may exist, the branch label has no child elements and the onerror handler never runs.
    p.name = "<img src=x id=inyectado onerror=\"window.__pwned = 1\">";
    p.owner = "\"><b id=duenio>equipo</b>";
    project_git(p, {"switch", "--quiet", "-c", "<i>rama</i>"});
    local_commit(p, "a.txt", "a\n");
    project_git(p, {"push", "--quiet", "-u", "origin", "<i>rama</i>"});
    keep_projects({p});
    open_signed_in();

    EXPECT_EQ(run_script("return [document.getElementById('inyectado'), document.getElementById('duenio'),"
                         " document.querySelector('.where.branch').children.length, window.__pwned];"),
              Json::array({nullptr, nullptr, 0, nullptr}));
    // The name's first text node equals the raw string, markup included.
    EXPECT_EQ(run_script("return document.querySelector('.card .name').firstChild.textContent;"), p.name);
    EXPECT_EQ(text(".card .owner"), p.owner);
    EXPECT_EQ(text(".where.branch"), "<i>rama</i>");

    click(card(p) + " [data-act='remove']");
    ASSERT_TRUE(wait_for("return !!document.getElementById('confirm-ok');"));
    // The removal dialog quotes the name as text and contains no image.
    EXPECT_EQ(run_script("const r = document.getElementById('modal-root');"
                         "return [r.querySelector('strong').textContent, r.querySelectorAll('img').length];"),
              Json::array({p.name, 0}));
    // Closes the dialog without removing the project.
    click("#modal-root [data-close]");
}

}  // namespace
}  // namespace nimbrel::test
