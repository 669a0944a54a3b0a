// The window as a person sees it, in the program's own engine: fields alike in
// both themes, danger texts that read on their fill, outlines and muted texts
// with their contrast (on hovered fills too), one settings height, the card's
// icon buttons kept together, and the keyboard focus kept by a repaint.
// Each test leaves screenshots of what it drew, light and dark.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ui/page_steps.h"

namespace nimbrel::test {
namespace {

// Binds `world(theme)` in the page: signed in as Ana with eight projects in
// every light and state (long and hostile names among them) and three review
// requests waiting, drawn in `theme`. Nothing of it comes from the program.
constexpr const char* kWorld = R"JS(
  const base = {light: 'verde', branch: 'main', ahead: 0, behind: 0, changes: 0, published: true, online: true,
                summary: 'Todo al día', defaultBranch: 'main', onDefault: true, baseAhead: 0, baseBehind: 0,
                version: '', sinceVersion: 0};
  const working = (branch, x) => ({...base, branch, onDefault: false, ...x});
  const project = (name, status, review = null) => ({id: 'equipo/' + name, name, owner: 'equipo', repo: name,
                                                     cloneUrl: '', path: '/home/ana/Proyectos/' + name, status, review});
  const review = {number: 4, state: 'open', mergeable: true, changesRequested: false, approvals: 0, required: 1,
                  canMerge: true};
  const world = (theme) => {
    localStorage.setItem('nm.theme', theme);
    m.applyTheme();
    Object.assign(m.state, {
      session: {username: 'ana', fullName: 'Ana Pérez'}, view: 'projects', pendingCount: 3,
      appInfo: {version: '1.0.12', commit: 'abc1234', built: 0, os: 'linux'},
      settings: {refreshMinutes: 2, refreshChoices: [0, 1, 2, 5, 10, 15, 30]},
      projects: [
        project('web', base),
        project('informe-anual-de-ventas-del-departamento-comercial-2026',
                {...base, light: 'amarillo', changes: 2, summary: '2 cambios sin subir'}),
        project('docs', {...base, light: 'azul', behind: 3, summary: '3 novedades en el servidor'}),
        project('datos', {...base, light: 'rojo', summary: 'Tus cambios y los del servidor chocan'}),
        project('catalogo', working('mejora-informes', {light: 'gris', online: false, summary: 'Sin conexión con el servidor'})),
        project('tienda', working('nueva-portada', {baseAhead: 2, summary: 'Todo subido'}), review),
        project('manual', working('capitulo-3', {baseAhead: 1, baseBehind: 2, summary: 'Todo subido'})),
        project('<img src=x onerror=alert(1)>', null),
      ],
    });
    m.render();
  };
)JS";

class PageLookTest : public PageTest {
protected:
    // Starts the program and waits for the page's own start to draw its first view (the sign-in form, no one
    // being signed in), which would otherwise replace a world drawn before it.
    void start() {
        PageTest::start();
        ASSERT_TRUE(wait_for("return !!document.getElementById('login-form');", std::chrono::seconds(60)));
    }

    // Runs `body` after kWorld with `m` bound to the page's ground module; the body answers with `return`.
    Json in_world(const std::string& body, const Json& args = Json::array()) {
        return with_module("ground.js", std::string(kWorld) + "done(await (async () => {\n" + body + "\n})());", args);
    }

    // The window as a person sees it once the last change has been painted.
    void picture(const std::string& name) {
        run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        screenshot(name);
    }

    // Resizes the window and waits until the page has the new width.
    void window_size(int width, int height) {
        driver().set_window_size(width, height);
        ASSERT_TRUE(wait_for("return window.innerWidth === " + std::to_string(width) + ";")) << window_info();
    }

    // The colour X shows at (x, y) of the window, as "#rrggbb" in lower case.
    std::string pixel(int x, int y) {
        const auto r = run_process({"import", "-display", program_env().at("DISPLAY"), "-window",
                                    std::to_string(window_id()), "-crop",
                                    "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"},
                                   "", program_env());
        std::smatch hex;
        if (r.status != 0 || !std::regex_search(r.out, hex, std::regex("#([0-9A-Fa-f]{6})\\b"))) return "? " + r.out + r.err;
        std::string out = "#" + hex[1].str();
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
};

// A computed colour "rgb(r, g, b)" as "#rrggbb"; in the page.
constexpr const char* kHex = R"JS(
  const hex = (css) => '#' + css.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
)JS";

// `contrast(a, b)`: the contrast ratio of two computed colours, as WCAG 2 reckons it; in the page.
// A colour mixed in CSS computes to "color(srgb r g b)" with channels from 0 to 1, any other to "rgb(…)".
constexpr const char* kContrast = R"JS(
  const channel = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  const lum = (css) => {
    const scale = css.startsWith('color(srgb ') ? 1 : 255;
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((n) => channel(Number(n) / scale));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (x, y) => {
    const [a, b] = [lum(x), lum(y)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  // The opaque colour an element's text is drawn on: its own and its ancestors' fills laid one over another.
  const rgba = (css) => {
    const n = css.match(/[\d.]+/g).map(Number);
    const scale = css.startsWith('color(srgb ') ? 1 : 255;
    return [n[0] / scale, n[1] / scale, n[2] / scale, n.length > 3 ? n[3] : 1];
  };
  const fillBehind = (el) => {
    const layers = [];
    for (let at = el; at; at = at.parentElement) {
      const c = rgba(getComputedStyle(at).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let under = [1, 1, 1];
    for (const [r, g, b, a] of layers.reverse()) under = [r, g, b].map((v, i) => v * a + under[i] * (1 - a));
    return `color(srgb ${under.map((v) => v.toFixed(6)).join(" ")})`;
  };
)JS";

// A dialog with a list of two results, the second one selected.
constexpr const char* kResults = R"JS(
  m.openModal(`<form class="modal"><h2>Lista</h2><div class="results">
    <button type="button" class="result" id="plain"><strong>web</strong> <span class="muted">ana</span></button>
    <button type="button" class="result selected" id="chosen"><strong>docs</strong> <span class="muted">ana</span></button>
  </div></form>`);
)JS";

TEST_F(PageLookTest, ListsRadiosAndCheckBoxesLookLikeTheTextFieldInBothThemes) {
    start();
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        const Json got = in_world(std::string(kHex) + R"JS(
            world(arguments[0]);
            m.openModal(`<form class="modal wide">
              <h2>Campos</h2>
              <label>Nombre<input id="field"></label>
              <label>Comprobar el servidor automáticamente<select id="list"><option>Cada 2 minutos</option></select></label>
              <div class="choices">
                <label class="choice"><input type="radio" name="v" id="radio"><span><strong>v1.3.0</strong> · Mejora</span></label>
                <label class="choice"><input type="radio" name="v" checked><span><strong>v2.0.0</strong> · Cambio grande</span></label>
              </div>
              <div class="checks">
                <label class="check"><input type="checkbox" id="box"> Bea Ruiz <span class="muted">bea</span></label>
                <label class="check"><input type="checkbox" checked> Luis Gil <span class="muted">luis</span></label>
              </div>
            </form>`);
            document.activeElement.blur();
            const look = (id) => {
              const el = document.getElementById(id);
              const s = getComputedStyle(el);
              const r = el.getBoundingClientRect();
              return {appearance: s.appearance, background: hex(s.backgroundColor), border: hex(s.borderTopColor),
                      centre: [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)],
                      inside: [Math.round(r.right - 6), Math.round(r.top + r.height / 2)]};
            };
            return Object.fromEntries(['field', 'list', 'radio', 'box'].map((id) => [id, look(id)]));)JS",
                                  Json::array({theme}));
        ASSERT_TRUE(got.is_object()) << got.dump();
        picture("campos-" + theme);
        const Json& field = got["field"];
        const std::string surface = pixel(field["inside"][0].get<int>(), field["inside"][1].get<int>());
        EXPECT_EQ(surface, field["background"].get<std::string>());
        for (const char* id : {"list", "radio", "box"}) {
            SCOPED_TRACE(id);
            const Json& c = got[id];
            EXPECT_EQ(c["appearance"], "none");
            EXPECT_EQ(c["background"], field["background"]);
            // Drawn by the engine's toolkit, an unchecked radio or box is a light disc or square in both themes.
            const Json& at = std::string(id) == "list" ? c["inside"] : c["centre"];
            EXPECT_EQ(pixel(at[0].get<int>(), at[1].get<int>()), surface);
        }
        EXPECT_EQ(got["list"]["border"], field["border"]);
    }
}

TEST_F(PageLookTest, DangerTextReadsOnItsFillInBothThemes) {
    start();
    struct Case {
        const char* theme;
        const char* button_text;  // the confirmed destructive action's text colour
    };
    // The light theme keeps its white text; the dark theme's light red takes the window's own dark.
    for (const Case& c : {Case{"light", "#ffffff"}, Case{"dark", "#0d1117"}}) {
        SCOPED_TRACE(c.theme);
        const Json got = in_world(std::string(kHex) + kContrast + R"JS(
            world(arguments[0]);
            m.confirmDialog('Quitar proyecto', 'Se quitará <strong>web</strong> de la lista.', 'Quitar', true);
            const ratio = (css) => {
              const s = getComputedStyle(document.querySelector(css));
              return contrast(s.color, s.backgroundColor);
            };
            return {button: ratio('#confirm-ok'), badge: ratio('.tab .count'),
                    text: hex(getComputedStyle(document.getElementById('confirm-ok')).color)};)JS",
                                  Json::array({c.theme}));
        ASSERT_TRUE(got.is_object()) << got.dump();
        picture(std::string("quitar-") + c.theme);
        EXPECT_GE(got["button"].get<double>(), 4.5);
        EXPECT_GE(got["badge"].get<double>(), 4.5);
        EXPECT_EQ(got["text"], c.button_text);
    }
}

TEST_F(PageLookTest, UncheckedControlsAndMutedTextReachTheirContrastInBothThemes) {
    start();
    struct Hovered {
        const char* what;
        const char* picture;
        const char* draw;   // in the world
        const char* point;  // the control under the pointer
        const char* text;   // the muted text within it
    };
    const std::vector<Hovered> hovered = {
        {"a theme not chosen in Ajustes › Apariencia", "tema",
         "await (await import('./settings.js')).settingsDialog('apariencia');", "#theme-seg button:not(.on)",
         "#theme-seg button:not(.on)"},
        {"a result of a list", "resultado", kResults, "#plain", "#plain .muted"},
        {"the selected result", "elegido", kResults, "#chosen", "#chosen .muted"},
        {"a run of an actions panel", "ejecucion",
         R"JS(m.closeModal();
              m.state.open.add('equipo/web');
              m.state.panels.set('equipo/web', {loading: false, error: '', actions: [], versions: ['v1.0.0'],
                runs: [{id: 1, title: 'Publicar', workflow: 'publicar.yml', version: 'v1.0.0', status: 'completed',
                        conclusion: 'cancelled', started: '2026-03-05T07:08:09'}],
                runsError: null, openRun: null, jobs: null, logs: new Map(), follow: null});
              m.render();
              document.querySelector("article.card[data-id='equipo/web'] .run-row").scrollIntoView({block: 'center'});)JS",
         "article.card[data-id='equipo/web'] .run-row", "article.card[data-id='equipo/web'] .run-row .muted"},
    };
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        const Json got = in_world(std::string(kContrast) + R"JS(
            world(arguments[0]);
            // Chips on a card and on a review file's header (the fill of a hovered run row too).
            const cardInfo = document.querySelector("article.card[data-id='equipo/web'] .info");
            cardInfo.insertAdjacentHTML('beforeend', `<span class="chip" id="chip-card">Solicitud cerrada</span>
              <details class="file"><summary><span class="fname">a.txt</span><span class="chip" id="chip-file">Nuevo</span></summary></details>`);
            m.openModal(`<form class="modal">
              <h2>Controles</h2>
              <label class="choice"><input type="radio" name="v" id="radio"><span>v1.3.0</span></label>
              <label class="check"><input type="checkbox" id="box"> Bea Ruiz</label>
              <div class="cline gap" id="gap">3 líneas iguales</div>
              <div class="results"><button type="button" class="result selected"><strong>web</strong> <span class="muted" id="selected">ana</span></button></div>
              <div class="choices"><label class="choice"><input type="radio" name="w" checked><span><strong>v2.0.0</strong> · Grande <span class="muted" id="checked">— cambia mucho</span></span></label></div>
            </form>`);
            const outline = (id) => {
              const s = getComputedStyle(document.getElementById(id));
              return contrast(s.borderTopColor, s.backgroundColor);
            };
            const gap = getComputedStyle(document.getElementById('gap'));
            const onFill = (id) => {
              const el = document.getElementById(id);
              return contrast(getComputedStyle(el).color, fillBehind(el));
            };
            return {radio: outline('radio'), box: outline('box'), muted: contrast(gap.color, gap.backgroundColor),
                    chipOnCard: onFill('chip-card'), chipOnFileHead: onFill('chip-file'),
                    selectedResult: onFill('selected'), checkedChoice: onFill('checked')};)JS",
                                  Json::array({theme}));
        ASSERT_TRUE(got.is_object()) << got.dump();
        picture("contraste-" + theme);
        // A control's outline against its fill, and small text on the second surface and on tinted fills.
        EXPECT_GE(got["radio"].get<double>(), 3.0) << got.dump();
        EXPECT_GE(got["box"].get<double>(), 3.0) << got.dump();
        for (const char* text : {"muted", "chipOnCard", "chipOnFileHead", "selectedResult", "checkedChoice"})
            EXPECT_GE(got[text].get<double>(), 4.5) << text << " " << got.dump();

        // Muted text on the fills a hover lays under it, the pointer on the control.
        for (const Hovered& h : hovered) {
            SCOPED_TRACE(h.what);
            in_world("world(arguments[0]);\n" + std::string(h.draw), Json::array({theme}));
            hover(h.point);
            const Json on = in_world(std::string(kContrast) + R"JS(
                const [point, text] = arguments;
                const pointed = document.querySelector(point);
                const el = document.querySelector(text);
                getComputedStyle(pointed).backgroundColor;  // the hover's transitions start here
                const transitions = document.getAnimations().filter((a) => a instanceof CSSTransition);
                await Promise.all(transitions.map((a) => a.finished.catch(() => null)));
                return {hovered: pointed.matches(':hover'), ratio: contrast(getComputedStyle(el).color, fillBehind(el))};)JS",
                                     Json::array({h.point, h.text}));
            ASSERT_EQ(on["hovered"], true) << on.dump();
            picture(std::string("contraste-") + h.picture + "-" + theme);
            EXPECT_GE(on["ratio"].get<double>(), 4.5) << on.dump();
        }
    }
}

TEST_F(PageLookTest, ReviewDetailHeadsWithItsTitleAndBoxesEachOpinion) {
    start();
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        const Json got = in_world(R"JS(
            world(arguments[0]);
            const user = (login, fullName) => ({login, fullName});
            m.state.view = 'detail';
            m.state.detail = {owner: 'equipo', repo: 'tienda', number: 4, comment: '', data: {
              pull: {title: 'Nueva portada con el catálogo de otoño', body: 'Cambia la portada.\nAñade el catálogo.',
                     state: 'open', merged: false, mergeable: true, head: 'nueva-portada', base: 'main',
                     author: user('luis', 'Luis Gil'), created: '2026-03-05T07:08:09', requested: [user('ana', 'Ana Pérez')]},
              reviews: [
                {user: user('bea', 'Bea Ruiz'), state: 'APPROVED', body: 'Me parece bien.', submitted: '2026-03-06T10:00:00'},
                {user: user('eva', ''), state: 'REQUEST_CHANGES', body: 'Falta el precio\nen la portada.', submitted: '2026-03-06T11:30:00'},
                {user: user('luis', 'Luis Gil'), state: 'COMMENT', body: '', submitted: '2026-03-06T12:00:00'},
              ],
              approvals: 1, required: 2, changesRequested: true, canMerge: false, isAuthor: false, diffTruncated: false,
              diff: 'diff --git a/portada.html b/portada.html\n@@ -1,2 +1,2 @@\n <h1>Tienda</h1>\n-<p>Verano</p>\n+<p>Otoño</p>\n'}};
            m.render();
            const head = document.querySelector('.detail-head h2');
            const list = document.querySelector('.opinions');
            return {
              h1: document.querySelectorAll('.detail h1').length,
              title: head ? [head.textContent, getComputedStyle(head).fontSize] : null,
              list: list ? [list.tagName, getComputedStyle(list).listStyleType, getComputedStyle(list).paddingLeft] : null,
              boxes: [...document.querySelectorAll('.opinions > li')].map((li) => {
                const s = getComputedStyle(li);
                return [s.borderTopWidth + ' ' + s.borderTopStyle, s.borderRadius, s.padding];
              }),
            };)JS",
                                  Json::array({theme}));
        ASSERT_TRUE(got.is_object()) << got.dump();
        picture("revision-" + theme);
        EXPECT_EQ(got["h1"], 0);
        EXPECT_EQ(got["title"], Json::array({"Nueva portada con el catálogo de otoño", "20px"}));
        EXPECT_EQ(got["list"], Json::array({"UL", "none", "0px"}));
        const Json box = Json::array({"1px solid", "8px", "8px 12px"});
        EXPECT_EQ(got["boxes"], Json::array({box, box, box}));
    }
}

TEST_F(PageLookTest, SettingsKeepOneHeightOnEveryTab) {
    start();
    const Json got = in_world(R"JS(
        world('dark');
        const { settingsDialog } = await import('./settings.js');
        const out = {};
        for (const section of ['general', 'apariencia', 'acerca']) {
          await settingsDialog(section);
          const body = document.querySelector('.settings-body');
          out[section] = [Math.round(document.getElementById('settings-form').getBoundingClientRect().height),
                          body.scrollHeight <= body.clientHeight];
        }
        return out;)JS");
    ASSERT_TRUE(got.is_object()) << got.dump();
    const int height = got["general"][0].get<int>();
    EXPECT_GE(height, 380);
    for (const char* section : {"general", "apariencia", "acerca"}) {
        SCOPED_TRACE(section);
        // The same height, and at this window size all of the section shows without scrolling.
        EXPECT_EQ(got[section], Json::array({height, true}));
    }
    for (const char* section : {"general", "acerca"}) {
        run_async("import('./settings.js').then((m) => m.settingsDialog(arguments[0])).then(() => done(true));",
                  Json::array({section}));
        picture(std::string("ajustes-") + section + "-oscuro");
    }
}

TEST_F(PageLookTest, RepaintKeepsTheFocusOnTheSameControlOfTheSameCard) {
    start();
    struct Case {
        std::string focused;   // the control that has the focus
        std::string then;      // what happens next, in the page
        std::string expected;  // the element that has the focus after
    };
    const std::string manual = "article.card[data-id='equipo/manual'] ";
    const std::string theme = ".head-actions > [data-act='theme']";
    const std::string update = "article.card[data-id='equipo/docs'] [data-act='update']";
    const std::vector<Case> cases = {
        // Every card has the button: the one of the same card takes the focus again, wherever the card is now.
        {manual + "[data-act='branches']", "m.render();", manual + "[data-act='branches']"},
        {manual + "[data-act='remove']", "m.state.projects.reverse(); m.render();", manual + "[data-act='remove']"},
        // Pressed, the header's theme button repaints the page in the other theme.
        {theme, "document.activeElement.click();", theme},
        // The next step of a busy card gives way to its spinner: the card itself takes the focus.
        {update, "m.state.busy.set('equipo/docs', 'Descargando del servidor…'); m.render();",
         "article.card[data-id='equipo/docs']"},
        // A card gone from the list leaves the focus on the view's main region.
        {manual + "[data-act='remove']", "m.state.projects = m.state.projects.filter((p) => p.id !== 'equipo/manual'); m.render();",
         "main.page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focused + " then " + c.then);
        const Json got = in_world(R"JS(
            world('light');
            const [focused, expected] = arguments;
            document.querySelector(focused).focus();
            const before = document.activeElement;
            )JS" + c.then + R"JS(
            await new Promise((r) => setTimeout(r, 0));
            const now = document.activeElement;
            return {replaced: before !== now || !before.isConnected,
                    kept: now === document.querySelector(expected)};)JS",
                                  Json::array({c.focused, c.expected}));
        EXPECT_EQ(got, Json({{"replaced", true}, {"kept", true}}));
    }

    // A dialog whose opener a repaint took away meanwhile (its card went busy) gives the focus to the card.
    const std::string docs = "article.card[data-id='equipo/docs']";
    ASSERT_EQ(in_world(R"JS(
        m.state.busy.clear();
        world('light');
        document.querySelector(arguments[0]).focus();
        m.openModal('<div class="modal"><h2>Ayuda</h2><button type="button" data-close>Cerrar</button></div>');
        m.state.busy.set('equipo/docs', 'Descargando del servidor…');
        m.render();
        return !document.querySelector(arguments[0]);)JS",
                       Json::array({update})),
              true);
    keys(kEscape);
    ASSERT_TRUE(wait_for("return !document.querySelector('#modal-root .backdrop');"));
    EXPECT_EQ(run_script("return document.activeElement === document.querySelector(arguments[0]);", Json::array({docs})),
              true);

    // The same with the keyboard: Enter on the theme button.
    in_world("world('light'); return true;");
    type(theme, "\xEE\x80\x87");
    ASSERT_TRUE(wait_for("return document.documentElement.dataset.theme === 'dark';"));
    EXPECT_EQ(run_script("return document.activeElement === document.querySelector(arguments[0]);", Json::array({theme})),
              true);
}

TEST_F(PageLookTest, CardIconButtonsStayTogetherAtEightHundredPixels) {
    start();
    for (const auto& [width, height] : {std::pair{940, 680}, std::pair{800, 600}}) {
        window_size(width, height);
        for (const std::string theme : {"light", "dark"}) {
            SCOPED_TRACE(std::to_string(width) + " " + theme);
            const Json split = in_world(R"JS(
                world(arguments[0]);
                // The grey card on a working version has the most buttons: the picture shows it.
                document.querySelector("[data-id='equipo/catalogo']").scrollIntoView({block: 'center'});
                return [...document.querySelectorAll('article.card')]
                  .filter((c) => {
                    const top = (act) => c.querySelector(`[data-act=${act}]`).getBoundingClientRect().top;
                    return top('open-folder') !== top('remove');
                  })
                  .map((c) => c.dataset.id);)JS",
                                        Json::array({theme}));
            EXPECT_EQ(split, Json::array());
            picture("proyectos-" + std::to_string(width) + "-" + theme);
        }
    }
}

}  // namespace
}  // namespace nimbrel::test
