// The page's helpers and drawing functions, run in the program's own web
// engine: the test imports the page's modules (the same instances the page
// runs) and calls their exports with tables of cases; failure texts come from
// the program's REST client itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gitea/client.h"
#include "ui/page_steps.h"
#include "util/build_config.h"
#include "util/http.h"

namespace nimbrel::test {
namespace {

// Runs the page's exported helpers inside the program's web engine. Each test sends the whole
// table of inputs in one script call and compares the answers index by index.
class PageHelpersTest : public PageTest {
protected:
    // Runs `body` with `m` holding the exports of the page's ground, header, actions and main modules (the
    // helpers and drawing functions live on those floors) and answers what it returns.
    Json with_module(const std::string& body, const Json& args = Json::array()) {
        // The spread order matters. `m` (main.js's exports) comes last, so main's names win over
        // the other modules' names when they clash. The body is wrapped in an async function so it
        // can use await and a plain return, and done() hands that result back to C++.
        return PageTest::with_module("main.js",
                                     "m = {...(await import('./ground.js')), ...(await import('./header.js')), "
                                     "...(await import('./actions.js')), ...m};\n"
                                     "done(await (async () => {\n" + body + "\n})());",
                                     args);
    }
};

// One row of a table test. `fn` names an export of `m`, `args` is spread into the call, and
// `expected` is compared with the JSON the call returns.
struct Call {
    const char* fn;
    Json args;
    Json expected;
};

TEST_F(PageHelpersTest, TextHelpersAnswerAsTheTableSays) {
    start();
    // Among the edge cases: null and empty inputs give "" or "?", and 0 takes the plural form ("0
    // proyectos"). initials keeps at most two uppercased first letters ("ana maría lópez" gives
    // "AM"). isReady is false on null input and whenever a review is unmergeable, has changes
    // requested, or has fewer approvals than required (1 of 2).
    const std::vector<Call> cases = {
        {"esc", Json::array({nullptr}), ""},
        {"esc", Json::array({"<a href=\"x\">'&'</a>"}), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"esc", Json::array({0}), "0"},
        {"plural", Json::array({0, "proyecto", "proyectos"}), "0 proyectos"},
        {"plural", Json::array({1, "proyecto", "proyectos"}), "1 proyecto"},
        {"plural", Json::array({2, "novedad", "novedades"}), "2 novedades"},
        {"fmtDate", Json::array({""}), ""},
        {"fmtDate", Json::array({nullptr}), ""},
        {"fmtDate", Json::array({"no es una fecha"}), ""},
        {"fmtDate", Json::array({"2026-03-05T07:08:09"}), "05/03, 07:08"},
        {"initials", Json::array({"  ana   maría  lópez "}), "AM"},
        {"initials", Json::array({"ñu"}), "Ñ"},
        {"initials", Json::array({""}), "?"},
        {"initials", Json::array({nullptr}), "?"},
        {"humanize", Json::array({"mejora-informes"}), "Mejora informes"},
        {"humanize", Json::array({"__arreglo//de--menú__"}), "Arreglo de menú"},
        {"humanize", Json::array({""}), ""},
        {"refreshLabel", Json::array({0}), "Solo cuando pulse «Comprobar ahora»"},
        {"refreshLabel", Json::array({1}), "Cada minuto"},
        {"refreshLabel", Json::array({15}), "Cada 15 minutos"},
        {"who", Json::array({{{"login", "luis"}, {"fullName", ""}}}), "luis"},
        {"who", Json::array({{{"login", "luis"}, {"fullName", "Luis Gil"}}}), "Luis Gil"},
        {"who", Json::array({nullptr}), ""},
        {"isReady",
         Json::array({{{"state", "open"}, {"mergeable", true}, {"changesRequested", false}, {"approvals", 0},
                       {"required", 0}}}),
         true},
        {"isReady",
         Json::array({{{"state", "open"}, {"mergeable", true}, {"changesRequested", false}, {"approvals", 1},
                       {"required", 2}}}),
         false},
        {"isReady",
         Json::array({{{"state", "open"}, {"mergeable", false}, {"changesRequested", false}, {"approvals", 2},
                       {"required", 2}}}),
         false},
        {"isReady",
         Json::array({{{"state", "open"}, {"mergeable", true}, {"changesRequested", true}, {"approvals", 2},
                       {"required", 2}}}),
         false},
        {"isReady", Json::array({nullptr}), false},
    };
    // Only the function name and the arguments go to the page. The expected values stay in C++.
    Json table = Json::array();
    for (const auto& c : cases) table.push_back({{"fn", c.fn}, {"args", c.args}});
    // All calls run in one script. A throwing helper fails the whole script, and the size check
    // below then reports it.
    const Json got = with_module("return arguments[0].map((c) => m[c.fn](...c.args));", Json::array({table}));
    ASSERT_TRUE(got.is_array()) << got.dump();
    // Checking the size before the loop keeps `got[i]` within range for every case.
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].fn << " " << cases[i].args.dump();
    }

    // The default message depends on the current date and time, so it is checked against a
    // pattern: day/month/year with 1–2 digit day and month, then hours:minutes.
    const Json message = with_module("return m.defaultMessage();");
    EXPECT_TRUE(std::regex_search(message.get<std::string>(),
                                  std::regex(R"(^Cambios del \d{1,2}/\d{1,2}/\d{4} a las \d\d:\d\d$)")))
        << message;
}

// Each way a request can fail, as the program's own REST client words it against a scripted server, and
// whether the page takes the text for a request that never got the server's answer.
TEST_F(PageHelpersTest, FailuresThatNeverReachedTheServerAreToldByTheProgramsOwnTexts) {
    // The failure texts are produced by the program's own REST client against the scripted test
    // server. The page then classifies those exact strings.
    start();
    TestGitea& server = gitea();
    // The client points at the scripted server's base URL and has its own HttpClient. std::nullopt
    // is passed as its second argument.
    GiteaClient client = new_gitea_client(server.base_url(), std::nullopt, std::make_shared<HttpClient>(kUserAgent));
    // Builds an HTML error page of the kind a proxy or gateway sends, served as text/html and not
    // as the server's JSON.
    const auto gateway = [](int status, const std::string& reason) {
        const std::string page = "<html><body><h1>" + std::to_string(status) + " " + reason + "</h1></body></html>";
        return Json{{"status", status}, {"body", page}, {"headers", {{"Content-Type", "text/html"}}}};
    };
    struct Case {
        const char* what;
        Json script;  // the answer to the request (no script: nothing listens any more)
        bool never_reached;
    };
    // never_reached is true only for gateway and proxy pages, a dropped connection, a silent
    // server and a refused connection. Every answer that came from the server itself counts as
    // reached. The refused case must stay last, because once the server stops listening nothing in
    // the loop makes it listen again.
    const std::vector<Case> cases = {
        {"a gateway's 502", gateway(502, "Bad Gateway"), true},
        {"a gateway's 503", gateway(503, "Service Unavailable"), true},
        {"a gateway's 504", gateway(504, "Gateway Time-out"), true},
        // The server stands for a proxy here, as one between the program and an http:// server answers.
        {"a proxy's 407", gateway(407, "Proxy Authentication Required"), true},
        {"a network's 511", gateway(511, "Network Authentication Required"), true},
        {"the server's 401", {{"status", 401}, {"body", R"({"message":"token is required"})"}}, false},
        {"the server's 500 with a body", {{"status", 500}, {"body", R"({"message":"fallo interno"})"}}, false},
        {"a redirect loop", {{"status", 302}, {"headers", {{"Location", "/api/v1/prueba"}}}, {"times", 0}}, false},
        {"a reply whose compression is broken",
         {{"status", 200}, {"body", "[]"}, {"headers", {{"Content-Encoding", "gzip"}}}}, false},
        {"a reply that is not JSON", {{"status", 200}, {"body", "<html></html>"}}, false},
        {"a connection cut before the answer", {{"status", 0}, {"drop", true}}, true},
        {"a server that keeps silent", {{"status", 200}, {"body", "[]"}, {"delay_ms", 3000}}, true},
        {"a refused connection", nullptr, true},
    };
    Json texts = Json::array();
    for (const auto& c : cases) {
        // Clears the scripts before each case so that no earlier case's answer is left over for
        // this request.
        server.clear_scripts();
        if (c.script.is_null()) {
            // With no script the server stops listening, so the request meets a refused
            // connection.
            server.stop_listening();
        } else {
            Json script = c.script;
            // The path is an anchored pattern that matches only /api/v1/prueba. The redirect
            // case's Location points back to that same path, so the client keeps being sent back
            // to it.
            script["method"] = "GET";
            script["path"] = "^/api/v1/prueba$";
            server.control("script", script);
        }
        // A short wait stands for the client's own limit against the server that keeps silent.
        client.timeout = c.script.contains("delay_ms") ? std::chrono::milliseconds(300) : std::chrono::seconds(5);
        auto reply = get_json(client, "/prueba");
        // Every case must fail on the client's side. Its error text is kept in case order, so
        // texts[i] matches cases[i].
        ASSERT_FALSE(reply.ok()) << c.what;
        texts.push_back(reply.error());
    }
    // All texts go to the page's neverReachedServer in a single call, and its answers line up with
    // the cases by index.
    const Json got = with_module("return arguments[0].map((t) => m.neverReachedServer(t));", Json::array({texts}));
    ASSERT_TRUE(got.is_array()) << got.dump();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].never_reached) << cases[i].what << ": " << texts[i];
}

// One card drawn from a project view and the page's marks; what the person sees of it.
struct CardCase {
    const char* what;
    Json status;  // RepoStatus fields over a green project on its default branch, or null
    Json review;
    const char* busy;  // label, or nullptr
    Json actions;      // the card's elements before its fixed buttons: "classes:text"
    Json chip;         // text of the review chip, or null
    Json notice;       // the notice's sentence, or null
};

TEST_F(PageHelpersTest, CardShowsTheOneNextStepForItsState) {
    start();
    // A review that is still open, with 1 of 2 required approvals, mergeable and mergeable by the
    // user. Cases change single fields of it through `review`.
    const Json open_review = {{"number", 4}, {"title", "Mejora"}, {"state", "open"}, {"headSha", ""},
                              {"approvals", 1}, {"required", 2}, {"changesRequested", false},
                              {"mergeable", true}, {"canMerge", true}, {"reviewers", Json::array()}};
    // Copies open_review and overwrites only the keys given, so {{"required", 0}, {"approvals",
    // 0}} gives a review that needs no approval.
    auto review = [&](Json changes) {
        Json r = open_review;
        for (auto& [k, v] : changes.items()) r[k] = v;
        return r;
    };
    // The base of every working-version case: the project is on branch "mejora" and not on its
    // default branch.
    const Json working = {{"branch", "mejora"}, {"onDefault", false}};
    auto on_branch = [&](Json changes) {
        Json s = working;
        for (auto& [k, v] : changes.items()) s[k] = v;
        return s;
    };
    // Each case's status overlays a green, up-to-date default. A null status stays null and stands
    // for a project not checked yet, which draws only a spinner. A busy label replaces every
    // next-step button with a spinner and that label.
    const std::vector<CardCase> cases = {
        {"up to date on the main version", Json::object(), nullptr, nullptr, {"badge ok:Al día"}, nullptr, nullptr},
        {"not checked yet", nullptr, nullptr, nullptr, {"spinner:"}, nullptr, nullptr},
        {"own changes", {{"light", "amarillo"}}, nullptr, nullptr, {"primary:Subir al servidor"}, nullptr, nullptr},
        {"changes on both sides", {{"light", "rojo"}}, nullptr, nullptr, {"primary:Subir al servidor"}, nullptr,
         nullptr},
        {"news on the server", {{"light", "azul"}}, nullptr, nullptr, {"primary:Descargar del servidor"}, nullptr,
         nullptr},
        {"no connection", {{"light", "gris"}}, nullptr, nullptr, {":Reintentar"}, nullptr, nullptr},
        {"busy", {{"light", "amarillo"}}, nullptr, "Subiendo al servidor…",
         {"spinner:", "busy-label:Subiendo al servidor…"}, nullptr, nullptr},
        {"busy on a working version with news of the main one", on_branch({{"baseBehind", 2}}), nullptr,
         "Descargando del servidor…", {"spinner:", "busy-label:Descargando del servidor…"}, nullptr, nullptr},
        {"no connection on a working version", on_branch({{"light", "gris"}}), nullptr, nullptr,
         {":Reintentar", ":Solicitar revisión"}, nullptr, nullptr},
        {"working version without own changes", on_branch({}), nullptr, nullptr,
         {"badge ok:Al día", ":Solicitar revisión"}, nullptr, nullptr},
        {"working version with own changes", on_branch({{"baseAhead", 2}}), nullptr, nullptr,
         {"primary:Solicitar revisión"}, nullptr, nullptr},
        {"working version with news of the main one", on_branch({{"baseBehind", 1}}), nullptr, nullptr,
         {"badge ok:Al día", ":Solicitar revisión"}, nullptr,
         "La versión principal tiene 1 novedad que no tienes en «mejora»."},
        {"more news of the main one", on_branch({{"baseBehind", 3}}), nullptr, nullptr,
         {"badge ok:Al día", ":Solicitar revisión"}, nullptr,
         "La versión principal tiene 3 novedades que no tienes en «mejora»."},
        {"request in review", on_branch({}), open_review, nullptr, Json::array(), "En revisión · 1/2 aprobaciones",
         nullptr},
        {"request needing no approval", on_branch({}), review({{"required", 0}, {"approvals", 0}}), nullptr,
         {"primary:Integrar"}, "Aprobada", nullptr},
        {"approved, but the user may not merge", on_branch({}), review({{"approvals", 2}, {"canMerge", false}}),
         nullptr, Json::array(), "Aprobada", nullptr},
        {"not mergeable", on_branch({}), review({{"required", 0}, {"mergeable", false}}), nullptr, Json::array(),
         "En revisión", nullptr},
        {"changes asked for", on_branch({}), review({{"changesRequested", true}}), nullptr, Json::array(),
         "Piden cambios", nullptr},
        {"merged request", on_branch({}), review({{"state", "merged"}}), nullptr,
         {"badge ok:Al día", ":Solicitar revisión"}, "Integrada", nullptr},
        {"closed request", on_branch({}), review({{"state", "closed"}}), nullptr,
         {"badge ok:Al día", ":Solicitar revisión"}, "Solicitud cerrada", nullptr},
        {"review on the main version shows no chip", Json::object(), open_review, nullptr, {"badge ok:Al día"},
         nullptr, nullptr},
    };
    Json table = Json::array();
    for (const auto& c : cases) {
        Json status = nullptr;
        // Builds the full status by starting from the green defaults and overwriting them with the
        // case's fields. For example, {"light":"gris"} keeps everything else green and on main.
        if (!c.status.is_null()) {
            status = {{"light", "verde"}, {"branch", "main"}, {"ahead", 0}, {"behind", 0}, {"changes", 0},
                      {"published", true}, {"online", true}, {"summary", "Todo al día"},
                      {"defaultBranch", "main"}, {"onDefault", true}, {"baseAhead", 0}, {"baseBehind", 0},
                      {"version", ""}, {"sinceVersion", 0}};
            for (auto& [k, v] : c.status.items()) status[k] = v;
        }
        // A null busy becomes JSON null, so the page's `if (c.busy)` skips the busy marks.
        table.push_back({{"status", status}, {"review", c.review}, {"busy", c.busy ? Json(c.busy) : Json()}});
    }
    // Each case clears the page's busy, editing and conflict marks first so that no earlier case
    // leaks into it. A busy case also sets editing and a conflict, which checks that a busy card
    // still hides its save form. The five fixed buttons and the .tools element are left out of
    // `actions` and only counted.
    const Json got = with_module(R"JS(
        const fixed = ['branches', 'toggle-panel', 'help', 'open-folder', 'remove'];
        return arguments[0].map((c) => {
          const p = {id: 'equipo/web', name: 'web', owner: 'equipo', repo: 'web', cloneUrl: '',
                     path: '/tmp/web', status: c.status, review: c.review};
          m.state.busy.clear(); m.state.editing.clear(); m.state.conflicts.clear();
          if (c.busy) {
            m.state.busy.set(p.id, c.busy);
            m.state.editing.add(p.id);
            m.state.conflicts.set(p.id, {ok: false, message: 'Chocan', conflicts: ['a.txt']});
          }
          const t = document.createElement('template');
          t.innerHTML = m.card(p);
          const el = t.content.firstElementChild;
          const chip = el.querySelector('.summary .chip');
          const notice = el.querySelector('.notice span');
          return {
            actions: [...el.querySelector('.actions').children]
              .filter((a) => !fixed.includes(a.dataset.act) && !a.matches('.tools'))
              .map((a) => a.className + ':' + a.textContent.trim()),
            chip: chip ? chip.textContent : null,
            notice: notice ? notice.textContent : null,
            saveForm: !!el.querySelector('.save-form'),
            conflict: !!el.querySelector('.conflict'),
            fixed: [...el.querySelectorAll('.actions [data-act]')].filter((a) => fixed.includes(a.dataset.act)).length,
          };
        });)JS",
                                 Json::array({table}));
    ASSERT_TRUE(got.is_array()) << got.dump();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(got[i]["actions"], cases[i].actions);
        EXPECT_EQ(got[i]["chip"], cases[i].chip);
        EXPECT_EQ(got[i]["notice"], cases[i].notice);
        // Every card, busy or not, keeps all five fixed buttons.
        EXPECT_EQ(got[i]["fixed"], 5);
        // A busy card keeps its conflict box but draws no save form.
        EXPECT_EQ(got[i]["saveForm"], false);
        // The conflict box appears only in the busy cases, since they are the only ones that set a
        // conflict.
        EXPECT_EQ(got[i]["conflict"], cases[i].busy != nullptr);
    }
}

TEST_F(PageHelpersTest, HeaderAndListTextsFollowTheState) {
    start();
    // head() renders the top bar into a detached template, so its texts can be read without
    // redrawing the page. subtitle() calls m.render() and reads the page itself. The script leaves
    // the session null and the pending count at zero and renders once more at the end, so the page
    // is left in that state.
    const Json got = with_module(R"JS(
        const view = (id, light, online) => ({id, name: id, owner: 'equipo', repo: id, cloneUrl: '', path: '',
          status: light ? {light, online, summary: '', branch: 'main', onDefault: true, defaultBranch: 'main'} : null,
          review: null});
        const s = m.state;
        const out = {};
        const head = () => { const t = document.createElement('template'); t.innerHTML = m.topbar(); return t.content; };
        s.session = {url: '', username: 'ana', fullName: 'Ana María López'};
        s.settings = {refreshMinutes: 0, refreshChoices: [0, 1, 2, 5, 10, 15, 30]};
        out.hintOff = m.refreshHint();
        s.settings.refreshMinutes = 1;
        out.hintOne = m.refreshHint();
        s.settings.refreshMinutes = 2;
        out.hintTwo = m.refreshHint();
        s.projects = [];
        s.pendingCount = 0;
        let h = head();
        out.noProjects = h.querySelector('.conn').textContent;
        out.noBadge = h.querySelector('.count') === null;
        out.user = h.querySelector('.user-btn').textContent;
        out.avatar = h.querySelector('.avatar').textContent;
        out.checkTitle = h.querySelector('[data-act="refresh-all"]').title;
        s.projects = [view('a', 'verde', true), view('b', 'gris', false), view('c', null)];
        s.pendingCount = 3;
        h = head();
        out.oneOffline = h.querySelector('.conn').textContent;
        out.badge = h.querySelector('.count').textContent;
        s.session.fullName = '';
        out.plainUser = head().querySelector('.user-btn').textContent;
        const subtitle = () => { m.render(); return document.querySelector('.page-head p').textContent; };
        s.projects = [view('a', null), view('b', null)];
        out.unchecked = subtitle();
        s.projects = [view('a', 'verde', true)];
        out.one = subtitle();
        s.projects = [view('a', 'verde', true), view('b', 'gris', false), view('c', 'azul', true)];
        out.attention = subtitle();
        s.projects = [];
        out.none = subtitle();
        out.empty = document.querySelector('.empty p').textContent;
        s.session = null;
        s.pendingCount = 0;
        m.render();
        return out;)JS");
    // refreshHint covers three cases: 0 means off, 1 takes the singular minute and 2 takes the
    // plural.
    EXPECT_EQ(got.value("hintOff", ""), "La comprobación automática está desactivada.") << got.dump();
    EXPECT_EQ(got.value("hintOne", ""), "Se comprueba automáticamente cada minuto.");
    EXPECT_EQ(got.value("hintTwo", ""), "Se comprueba automáticamente cada 2 minutos.");
    EXPECT_EQ(got.value("noProjects", ""), "Conectado");
    EXPECT_EQ(got.value("noBadge", false), true);
    // The button's text joins the avatar's initials ("AM") with the shown name ("Ana"). With the
    // full name empty, the login "ana" gives "A" and "ana".
    EXPECT_EQ(got.value("user", ""), "AMAna");
    // The button's title uses the last refresh setting, 2 minutes.
    EXPECT_EQ(got.value("checkTitle", ""), "Comprobar ahora. Se comprueba automáticamente cada 2 minutos.");
    // One offline project among three is enough for the header to read "Sin conexión".
    EXPECT_EQ(got.value("oneOffline", ""), "Sin conexión");
    EXPECT_EQ(got.value("badge", ""), "3");
    EXPECT_EQ(got.value("plainUser", ""), "Aana");
    // Projects with no status yet are counted as up to date in the subtitle.
    EXPECT_EQ(got.value("unchecked", ""), "2 proyectos, todo al día.");
    EXPECT_EQ(got.value("one", ""), "1 proyecto, todo al día.");
    // Of the three projects, the grey one and the blue one need attention and the green one
    // doesn't, which gives "2 necesitan tu atención".
    EXPECT_EQ(got.value("attention", ""), "3 proyectos · 2 necesitan tu atención.");
    EXPECT_EQ(got.value("none", ""), "Los proyectos que añadas aparecerán aquí.");
    EXPECT_EQ(got.value("empty", ""), "Aún no tienes proyectos. Añade uno de tu servidor para empezar.");
}

TEST_F(PageHelpersTest, UpdateBannerShowsProgressOrTheFailure) {
    start();
    // shape() renders the banner for one update state and reads its parts. A null or undefined
    // update draws nothing, and shape() then returns null. The script sets m.state.update back to
    // null at the end.
    const Json got = with_module(R"JS(
        const shape = (update) => {
          m.state.update = update;
          const t = document.createElement('template');
          t.innerHTML = m.updateBanner();
          const el = t.content.firstElementChild;
          if (!el) return null;
          const bar = el.querySelector('.bar > span');
          return {cls: el.className, bold: el.querySelector('strong')?.textContent ?? null,
                  text: el.querySelector('span').textContent, bar: bar ? bar.style.width : null,
                  spinner: !!el.querySelector('.spinner'), close: el.querySelector('button')?.dataset.act ?? null};
        };
        const out = [
          shape(undefined), shape(null),
          shape({state: 'downloading', version: '1.0.13', percent: 40, message: 'Descargando <1.0.13>'}),
          shape({state: 'downloading', version: '1.0.13', percent: null, message: 'Descargando'}),
          shape({state: 'installing', version: '1.0.13', percent: 100, message: 'Instalando'}),
          shape({state: 'error', version: '1.0.13', percent: null, message: 'No se pudo <instalar>'}),
        ];
        m.state.update = null;
        return out;)JS");
    ASSERT_TRUE(got.is_array()) << got.dump();
    EXPECT_TRUE(got[0].is_null());
    EXPECT_TRUE(got[1].is_null());
    EXPECT_EQ(got[2]["cls"], "update-banner");
    // The percent is added to the message as "40 %", and the message's angle brackets come through
    // as text and not as markup.
    EXPECT_EQ(got[2]["bold"], "Descargando <1.0.13> 40 %");
    EXPECT_EQ(got[2]["text"], "Descargando <1.0.13> 40 % Nimbrel se cerrará y se volverá a abrir solo.");
    EXPECT_EQ(got[2]["bar"], "40%");
    EXPECT_EQ(got[2]["spinner"], false);
    EXPECT_EQ(got[3]["bold"], "Descargando");
    // Without a percent the banner shows a spinner in place of the bar.
    EXPECT_EQ(got[3]["spinner"], true);
    EXPECT_EQ(got[4]["bold"], "Instalando");
    // While installing, the bar is not drawn even at 100 %, and there is no close button.
    EXPECT_EQ(got[4]["bar"], nullptr);
    EXPECT_EQ(got[4]["spinner"], true);
    EXPECT_EQ(got[4]["close"], nullptr);
    EXPECT_EQ(got[5]["cls"], "update-banner error");
    EXPECT_EQ(got[5]["text"], "No se pudo <instalar>");
    // Only the error banner has a close button, and it carries the dismiss-update action.
    EXPECT_EQ(got[5]["close"], "dismiss-update");
}

TEST_F(PageHelpersTest, DialogFrameClosesOnEscapeAndBackdropWithoutAnAnswer) {
    start();
    // settle() waits one timer tick so the dialog's promise callbacks have run before `answer` is
    // read. `answer` is set back to 'none' before each dialog, so 'none' afterwards means the
    // promise has not settled by then.
    const Json got = with_module(R"JS(
        const out = {};
        const root = document.getElementById('modal-root');
        const settle = () => new Promise((r) => setTimeout(r, 0));
        let answer = 'none';
        const ask = (danger) => { answer = 'none'; m.confirmDialog('¿<Seguro>?', 'Se quitará <strong>x</strong>.', 'Quitar <ya>', danger).then((a) => { answer = a; }); };

        ask(false);
        out.title = root.querySelector('h2').textContent;
        out.label = root.querySelector('#confirm-ok').textContent;
        out.bold = root.querySelector('p strong').textContent;
        out.plainFocus = document.activeElement.id;
        document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
        await settle();
        out.afterEscape = [root.children.length, answer];

        ask(true);
        out.dangerClass = root.querySelector('#confirm-ok').className;
        out.dangerFocus = document.activeElement.textContent;
        root.querySelector('h2').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
        out.pressInside = root.children.length;
        root.querySelector('.backdrop').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
        await settle();
        out.afterBackdrop = [root.children.length, answer];

        ask(false);
        root.querySelector('[data-close]').click();
        await settle();
        out.afterCancel = [root.children.length, answer];

        ask(false);
        m.openModal('<div class="modal"><h2 id="otro">Otro</h2></div>');
        out.replaced = [root.querySelectorAll('.backdrop').length, !!root.querySelector('#otro')];
        m.closeModal();

        ask(false);
        root.querySelector('#confirm-ok').click();
        await settle();
        out.afterConfirm = [root.children.length, answer];
        return out;)JS");
    // The title and the button label come through as text, with their angle brackets intact, while
    // the body's <strong> is drawn as an element.
    EXPECT_EQ(got.value("title", ""), "¿<Seguro>?") << got.dump();
    EXPECT_EQ(got.value("label", ""), "Quitar <ya>");
    EXPECT_EQ(got.value("bold", ""), "x");
    // A plain confirmation puts the focus on its OK button, while a dangerous one (checked below)
    // puts it on "Cancelar".
    EXPECT_EQ(got.value("plainFocus", ""), "confirm-ok");
    EXPECT_EQ(got["afterEscape"], Json::array({0, "none"}));
    EXPECT_EQ(got.value("dangerClass", ""), "danger solid");
    EXPECT_EQ(got.value("dangerFocus", ""), "Cancelar");
    // A mousedown inside the dialog leaves it open. Only a mousedown on the backdrop closes it.
    EXPECT_EQ(got.value("pressInside", 0), 1);
    EXPECT_EQ(got["afterBackdrop"], Json::array({0, "none"}));
    // Cancel answers false and Confirm answers true, whereas Escape and the backdrop close the
    // dialog with no answer at all.
    EXPECT_EQ(got["afterCancel"], Json::array({0, false}));
    // openModal replaces the open dialog: one backdrop remains, and it holds the new content.
    EXPECT_EQ(got["replaced"], Json::array({1, true}));
    EXPECT_EQ(got["afterConfirm"], Json::array({0, true}));
}

TEST_F(PageHelpersTest, ToastShowsTheLastMessageWithItsKind) {
    start();
    const Json got = with_module(R"JS(
        const el = document.getElementById('toast');
        const initiallyHidden = el.hidden;
        m.toast('Falló', 'error');
        const first = [el.className, el.textContent, el.hidden];
        m.toast('Hecho', 'ok');
        const second = [el.className, el.textContent, el.hidden];
        return {initiallyHidden, first, second};)JS");
    // The toast starts hidden. Each call shows it and replaces both its text and its kind class
    // with those of the latest message.
    EXPECT_EQ(got.value("initiallyHidden", false), true) << got.dump();
    EXPECT_EQ(got["first"], Json::array({"toast error", "Falló", false}));
    EXPECT_EQ(got["second"], Json::array({"toast ok", "Hecho", false}));
}

}  // namespace
}  // namespace nimbrel::test
