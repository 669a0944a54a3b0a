// The actions panel and the launch dialog: their texts as tables of cases in
// the program's engine, and a delicate action launched with inputs on a
// published version of a real project, followed until its run ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/page_world.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Each test calls start() or opens a project first, so it runs against a live page.
class ActionsPanelTest : public PageWorld {};

// One call into the page: fn names the function, args is spread as its arguments, and expected is
// compared with what it returns.
struct Call {
    const char* fn;
    Json args;
    Json expected;
};

// A status for an up-to-date project with a published version; any key in changes overrides the
// default, so status({{"sinceVersion", 1}}) changes only that key.
Json status(Json changes) {
    Json s = {{"light", "verde"}, {"onDefault", true}, {"branch", "main"}, {"defaultBranch", "main"},
              {"version", "v1.2.0"}, {"sinceVersion", 0}};
    for (auto& [k, v] : changes.items()) s[k] = v;
    return s;
}

// Wraps a status, which may be null, in the project record the panel functions take.
Json project(Json s) { return {{"id", "ana/web"}, {"name", "web"}, {"status", std::move(s)}}; }

TEST_F(ActionsPanelTest, LaunchVersionLabelsAndDurationsFollowTheTables) {
    start();
    // A version comes back only for a verde status on the default branch with no changes since a
    // nonempty version. For the blocked reason the order counts: a null status is checked first,
    // then being off the default branch, which wins over amarillo, then the light, which wins over
    // an empty version. The change count switches between "cambio" and "cambios". Both "canceled"
    // and "skipped" runs read "Cancelada", and a run with no fields is taken as queued.
    const std::vector<Call> cases = {
        {"actionVersion", Json::array({project(status({}))}), "v1.2.0"},
        {"actionVersion", Json::array({project(nullptr)}), nullptr},
        {"actionVersion", Json::array({project(status({{"sinceVersion", 1}}))}), nullptr},
        {"actionVersion", Json::array({project(status({{"light", "amarillo"}}))}), nullptr},
        {"actionVersion", Json::array({project(status({{"onDefault", false}, {"branch", "mejora"}}))}), nullptr},
        {"actionVersion", Json::array({project(status({{"version", ""}}))}), nullptr},
        {"actionBlockedReason", Json::array({project(nullptr)}), "Comprobando el proyecto…"},
        {"actionBlockedReason",
         Json::array({project(status({{"onDefault", false}, {"light", "amarillo"}}))}),
         "Las acciones se lanzan desde la versión principal."},
        {"actionBlockedReason",
         Json::array({project(status({{"light", "azul"}, {"version", ""}}))}),
         "Para lanzar acciones el proyecto tiene que estar al día con el servidor."},
        {"actionBlockedReason",
         Json::array({project(status({{"version", ""}}))}),
         "Aún no hay ninguna versión publicada: publica una para poder lanzar acciones."},
        {"actionBlockedReason",
         Json::array({project(status({{"sinceVersion", 1}}))}),
         "Hay 1 cambio desde la versión v1.2.0: publica una nueva versión para lanzar acciones con ellos."},
        {"actionBlockedReason",
         Json::array({project(status({{"sinceVersion", 3}}))}),
         "Hay 3 cambios desde la versión v1.2.0: publica una nueva versión para lanzar acciones con ellos."},
        {"runLabel", Json::array({{{"status", "completed"}, {"conclusion", "success"}}}), {{"cls", "ok"}, {"label", "Correcto"}}},
        {"runLabel", Json::array({{{"status", "completed"}, {"conclusion", "Failure"}}}), {{"cls", "danger"}, {"label", "Falló"}}},
        {"runLabel", Json::array({{{"status", "failed"}, {"conclusion", ""}}}), {{"cls", "danger"}, {"label", "Falló"}}},
        {"runLabel", Json::array({{{"status", "completed"}, {"conclusion", "canceled"}}}), {{"cls", ""}, {"label", "Cancelada"}}},
        {"runLabel", Json::array({{{"status", "completed"}, {"conclusion", "skipped"}}}), {{"cls", ""}, {"label", "Cancelada"}}},
        {"runLabel", Json::array({{{"status", "in_progress"}, {"conclusion", ""}}}), {{"cls", "info"}, {"label", "En curso"}}},
        {"runLabel", Json::array({{{"status", "waiting"}, {"conclusion", ""}}}), {{"cls", ""}, {"label", "En cola"}}},
        {"runLabel", Json::array({Json::object()}), {{"cls", ""}, {"label", "En cola"}}},
        {"stepState", Json::array({{{"status", "waiting"}, {"conclusion", ""}}}), {{"cls", "st-muted"}, {"icon", "○"}, {"text", "En espera"}}},
        {"stepState", Json::array({{{"status", "completed"}, {"conclusion", "success"}}}), {{"cls", "st-ok"}, {"icon", "✓"}, {"text", "Correcto"}}},
        {"stepState", Json::array({{{"status", "completed"}, {"conclusion", "failure"}}}), {{"cls", "st-danger"}, {"icon", "✕"}, {"text", "Falló"}}},
        {"stepState", Json::array({{{"status", "completed"}, {"conclusion", "cancelled"}}}), {{"cls", "st-muted"}, {"icon", "–"}, {"text", "Cancelado"}}},
        {"stepState", Json::array({{{"status", "completed"}, {"conclusion", "skipped"}}}), {{"cls", "st-muted"}, {"icon", "–"}, {"text", "Omitido"}}},
        {"duration", Json::array({"2026-03-01T10:00:00Z", "2026-03-01T10:00:59.400Z"}), "59 s"},
        {"duration", Json::array({"2026-03-01T10:00:00Z", "2026-03-01T10:00:59.600Z"}), "1 min 0 s"},
        {"duration", Json::array({"2026-03-01T10:00:00Z", "2026-03-01T10:02:05Z"}), "2 min 5 s"},
        {"duration", Json::array({"2026-03-01T10:00:00Z", "2026-03-01T09:59:59Z"}), ""},
        {"duration", Json::array({"no es una hora", "2026-03-01T10:00:00Z"}), ""},
        {"duration", Json::array({"", ""}), ""},
        {"duration", Json::array({"2026-03-01T10:00:00Z", "tampoco"}), ""},
        {"isVersionInput", Json::array({{{"name", "Versión"}, {"kind", "string"}}}), true},
        {"isVersionInput", Json::array({{{"name", "TAG"}, {"kind", "string"}}}), true},
        {"isVersionInput", Json::array({{{"name", "version"}, {"kind", "choice"}}}), false},
        {"isVersionInput", Json::array({{{"name", "tag"}, {"kind", "boolean"}}}), false},
        {"isVersionInput", Json::array({{{"name", "versiones"}, {"kind", "string"}}}), false},
    };
    // Every case goes to the page in one call, as a list of {fn, args} records.
    Json table = Json::array();
    for (const auto& c : cases) table.push_back({{"fn", c.fn}, {"args", c.args}});
    // The script maps each record to the named function applied to its spread args, so answers
    // come back in case order.
    const Json got = module_answer("actions.js", "return arguments[0].map((c) => m[c.fn](...c.args));",
                                 Json::array({table}));
    // A script error comes back as something other than an array; the dump shows it.
    ASSERT_TRUE(got.is_array()) << got.dump();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The driver does not keep the order of a record's keys.
        EXPECT_EQ(nlohmann::json(got[i]), nlohmann::json(cases[i].expected)) << cases[i].fn << " " << cases[i].args.dump();
    }
    // A missing end means now.
    EXPECT_EQ(module_answer("actions.js", "return m.duration(new Date(Date.now() - 30000).toISOString());"), "30 s");
}

// Ten completed runs are handed to the panel; only the latest six must be drawn as rows.
TEST_F(ActionsPanelTest, PanelShowsActionsNotesAndTheLatestSixRuns) {
    start();
    // The panel reads its record from state.panels by project id, so each draw() sets it first.
    // Run i uses workflow desplegar.yml, otro.yml or an empty name in turn, and run 0 is on
    // 'main'. The three drawings cover an up-to-date project, one off the default branch with run
    // 99 open and no jobs yet, and one behind its version with run 98 open and a jobs error.
    const Json got = module_answer("actions.js", R"JS(
        const { state } = await import('./ground.js');
        const runs = Array.from({length: 10}, (_, i) => ({
          id: 100 - i, title: 'Ejecución ' + i, workflow: ['desplegar.yml', 'otro.yml', ''][i % 3],
          version: i === 0 ? 'main' : 'v1.' + i, status: 'completed', conclusion: 'success', url: '',
          started: ''}));
        const record = (openRun, jobs) => ({loading: false, error: '', runsError: null, follow: null, logs: new Map(),
          versions: ['v1.2.0', 'v1.1.0'], runs, openRun, jobs,
          actions: [{file: 'desplegar.yml', name: 'Desplegar', description: 'Sube <la web>', danger: false, inputs: []},
                    {file: 'borrar.yml', name: 'Borrar caché', description: '', danger: true, inputs: []}]});
        const draw = (p, d) => {
          state.panels.set(p.id, d);
          const div = document.createElement('div');
          div.innerHTML = m.panel(p);
          const all = (sel) => [...div.querySelectorAll(sel)];
          return {
            head: div.querySelector('.panel-head').textContent,
            buttons: all('[data-act="run"]').map((b) => [b.textContent, b.className, b.disabled, b.title]),
            note: div.querySelector('.panel-row > .muted').textContent,
            rows: all('.run-row').map((r) => [...r.children].map((c) => c.textContent)),
            detail: all('.run-detail').map((d) => d.textContent.trim()),
          };
        };
        const p = (status) => ({id: 'ana/web', name: 'web', status});
        const green = {light: 'verde', onDefault: true, branch: 'main', defaultBranch: 'main', version: 'v1.2.0',
                       sinceVersion: 0};
        const out = [
          draw(p(green), record(null, null)),
          draw(p({...green, onDefault: false, branch: 'mejora'}), record(99, {loading: false, list: [], error: null})),
          draw(p({...green, sinceVersion: 1}), record(98, {loading: false, list: null, error: 'Sin permiso'})),
        ];
        // No runs yet: nothing, unless their reading failed.
        const empty = record(null, null);
        empty.runs = [];
        state.panels.set('ana/web', empty);
        const quiet = m.panel(p(green));
        empty.runsError = 'El servidor no responde.';
        const failed = m.panel(p(green));
        state.panels.delete('ana/web');
        return {out, quiet: quiet.includes('historial'), failed: failed.includes('No se pudo consultar el historial de ejecuciones.')};)JS");
    // If the script threw, "out" is absent and the dump shows what came back instead.
    ASSERT_TRUE(got.contains("out")) << got.dump();
    const Json& green = got["out"][0];
    // The head's text joins the version with the publish control, which changes when off the
    // default branch.
    EXPECT_EQ(green["head"], "Versión más reciente: v1.2.0Publicar nueva versión");
    // The danger flag becomes the button's class, and the description becomes its title as text,
    // so "<la web>" shows literally.
    EXPECT_EQ(green["buttons"], Json::parse(R"([["Desplegar", "", false, "Sube <la web>"],
                                                ["Borrar caché", "danger", false, ""]])"));
    EXPECT_EQ(green["note"], "Se lanzan sobre la versión v1.2.0.");
    ASSERT_EQ(green["rows"].size(), 6u);
    // A run whose workflow matches an action takes the action's name, and the version 'main' reads
    // "principal"; other runs keep their own title.
    EXPECT_EQ(green["rows"][0], Json::array({"Correcto", "▸Desplegar", "principal", ""}));
    EXPECT_EQ(green["rows"][1][1], "▸Ejecución 1");
    EXPECT_EQ(green["rows"][2][1], "▸Ejecución 2");
    EXPECT_EQ(green["rows"][2][2], "v1.2");

    const Json& working = got["out"][1];
    EXPECT_EQ(working["head"], "Versión más reciente: v1.2.0Las versiones se publican desde la principal.");
    // Off the default branch the launch buttons are disabled and the note gives the blocked
    // reason.
    EXPECT_EQ(working["buttons"][0][2], true);
    EXPECT_EQ(working["note"], "Las acciones se lanzan desde la versión principal.");
    // Run 99 is the open one, so its row shows the unfolded mark, and an empty job list shows the
    // waiting text.
    EXPECT_EQ(working["rows"][1][1], "▾Ejecución 1");
    EXPECT_EQ(working["detail"], Json::array(
        {"La ejecución aún no ha empezado: está esperando a que haya un equipo libre para lanzarla."}));

    const Json& behind = got["out"][2];
    EXPECT_EQ(behind["note"],
              "Hay 1 cambio desde la versión v1.2.0: publica una nueva versión para lanzar acciones con ellos.");
    // A failed job reading shows its error in the detail.
    EXPECT_EQ(behind["detail"], Json::array({"Sin permiso"}));
    // With no runs and no error the panel says nothing about the history; once runsError is set,
    // the failure message appears.
    EXPECT_EQ(got["quiet"], false);
    EXPECT_EQ(got["failed"], true);
}

TEST_F(ActionsPanelTest, LaunchDialogDrawsOneFieldPerInputKind) {
    start();
    // Six inputs cover each way a field can be drawn; fields are named in-<index> in input order.
    // The label text is the label's own text nodes, so nested markup is left out.
    const Json got = module_answer("actions.js", R"JS(
        m.runDialog({id: 'ana/web', name: 'web'}, {file: 'a.yml', name: 'Preparar', description: '', danger: false,
          inputs: [
            {name: 'Versión', description: 'No se ve', required: true, default: null, kind: 'string', options: []},
            {name: 'version', description: '', required: false, default: 'b', kind: 'choice', options: ['a', 'b']},
            {name: 'tag', description: 'Etiquetar', required: false, default: null, kind: 'boolean', options: []},
            {name: 'limpio', description: '', required: false, default: 'true', kind: 'boolean', options: []},
            {name: 'modo', description: 'Modo', required: true, default: 'rápido', kind: 'choice', options: []},
            {name: 'zona', description: '', required: false, default: 'x', kind: 'choice', options: ['norte', 'sur']},
          ]}, 'v2.0.0');
        const form = document.getElementById('run-form');
        const fields = [...form.querySelectorAll('input:not([name="confirm"]), select')].map((el) =>
          [el.name, el.type, el.type === 'checkbox' ? el.checked : el.value, el.required,
           el.closest('label') ? [...el.closest('label').childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)
                                   .map((n) => n.textContent).join('').trim() : '']);
        const out = {fields, send: form.querySelector('button[type="submit"]').className,
                     line: form.querySelector('h2 + p').textContent,
                     confirm: form.querySelector('.danger-box') !== null};
        document.getElementById('modal-root').innerHTML = '';
        return out;)JS");
    ASSERT_TRUE(got.contains("fields")) << got.dump();
    // The string input named Versión becomes a hidden field holding the launch version, neither
    // required nor labelled. A choice with options becomes a select, and a default outside the
    // options falls back to the first option. A choice with no options becomes a required text
    // input whose label gains " *". A boolean is checked only by the default 'true'. The
    // description is the label, and the name stands in when it is empty.
    EXPECT_EQ(got["fields"], Json::parse(R"([
        ["in-0", "hidden", "v2.0.0", false, ""],
        ["in-1", "select-one", "b", false, "version"],
        ["in-2", "checkbox", false, false, "Etiquetar"],
        ["in-3", "checkbox", true, false, "limpio"],
        ["in-4", "text", "rápido", true, "Modo *"],
        ["in-5", "select-one", "norte", false, "zona"]])"));
    // A non-delicate action gets the plain primary button and no confirmation box.
    EXPECT_EQ(got["send"], "primary");
    EXPECT_EQ(got["line"], "Se lanzará sobre la versión v2.0.0 del proyecto web.");
    EXPECT_EQ(got["confirm"], false);
}

TEST_F(ActionsPanelTest, LaunchDialogFocusesItsFirstControlPastTheHiddenVersion) {
    start();
    struct Case {
        const char* what;
        bool danger;
        Json inputs;
        const char* focused;  // name, or text of a button
    };
    // An input named "version" is hidden, so focus must skip it.
    const Json version = {{"name", "version"}, {"kind", "string"}, {"required", false}, {"options", Json::array()}};
    const Json place = {{"name", "entorno"}, {"kind", "string"}, {"required", false}, {"options", Json::array()}};
    // After the hidden version, focus goes to the next field; with nothing else it goes to the
    // launch button, or to the confirm field for a delicate action.
    const std::vector<Case> cases = {
        {"a field after the version", false, Json::array({version, place}), "in-1"},
        {"the version alone", false, Json::array({version}), "Lanzar"},
        {"a delicate action with the version alone", true, Json::array({version}), "confirm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // If focus left the form, the element's tag name is returned, so a failure shows where
        // focus went.
        const Json got = module_answer("actions.js", R"JS(
            const [danger, inputs] = arguments;
            m.runDialog({id: 'ana/web', name: 'web'}, {file: 'a.yml', name: 'Preparar', description: '', danger, inputs},
                        'v2.0.0');
            const a = document.activeElement;
            const out = document.getElementById('run-form').contains(a) ? a.name || a.textContent : a.tagName;
            document.getElementById('modal-root').innerHTML = '';
            return out;)JS",
                                       Json::array({c.danger, c.inputs}));
        EXPECT_EQ(got, c.focused);
    }
}

// A workflow with one input of each kind. Its first comment line is expected as the dialog's
// description, the version input is filled from the tag, and motivo is required.
constexpr const char* kWorkflow = R"(# Vacía la caché del servidor de pruebas.
name: Borrar caché
on:
  workflow_dispatch:
    inputs:
      version:
        description: Versión
        type: string
      entorno:
        description: Entorno
        type: choice
        options: [pruebas, produccion]
        default: produccion
      motivo:
        description: Motivo
        type: string
        required: true
      completa:
        description: Limpieza completa
        type: boolean
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - run: echo hola
)";

TEST_F(ActionsPanelTest, DelicateActionLaunchedWithInputsIsFollowedToItsEnd) {
    // The tag gives the project a published version, which the launch needs before its buttons are
    // enabled.
    server_repo("web", {{".gitea/workflows/borrar.yml", kWorkflow}});
    server_git("web", {"tag", "v1.0.0", "main"});
    // The run watcher reads every second and each reading moves the run one
    // step along its plan, so the run is still going when it is unfolded.
    gitea().control("set_repo", {{"owner", "ana"},
                                 {"name", "web"},
                                 {"run_plan", {"queued", "in_progress", "in_progress", "in_progress", "in_progress",
                                               "in_progress", "success"}}});
    // Status reads every second, so each reading moves the run one step along its plan.
    UiOptions options;
    options.env["NIMBREL_WATCH_POLL_MS"] = "1000";
    const Json p = open_with_project("web", options);
    ASSERT_EQ(p["status"].value("version", ""), "v1.0.0") << p.dump();
    ASSERT_EQ(p["name"], "web");
    const std::string c = card(p);

    click(c + " [data-act='toggle-panel']");
    // The button is enabled only once the project's status has been read and shows it up to date.
    ASSERT_TRUE(wait_for("const b = document.querySelector(" + js_text(c + " [data-act='run']") +
                         "); return !!b && !b.disabled;",
                         30s))
        << program_stderr();
    EXPECT_EQ(text(c + " .panel-head strong"), "v1.0.0");
    EXPECT_EQ(text(c + " .panel-row > .muted"), "Se lanzan sobre la versión v1.0.0.");
    click(c + " [data-act='run']");
    ASSERT_TRUE(wait_for("return !!document.getElementById('run-form');"));
    EXPECT_EQ(text("#run-form h2"), "Borrar caché");
    EXPECT_EQ(text("#run-form p.muted"), "Vacía la caché del servidor de pruebas.");
    // A delicate action's submit button has the danger classes.
    EXPECT_EQ(run_script("return document.querySelector('#run-form button[type=submit]').className;"), "danger solid");

    // A required field left empty keeps the form from being sent at all.
    click("#run-form button[type='submit']");
    // No error text appears, since the form was never sent.
    EXPECT_EQ(text("#run-error"), "");
    // The select is set by script and the other fields are typed or clicked.
    run_script("document.querySelector('#run-form select').value = 'pruebas'; return true;");
    type("#run-form input[required]", "Limpieza semanal");
    click("#run-form input[type='checkbox']");
    // A wrong name is rejected in the dialog before any launch request reaches the server.
    type("#run-form input[name='confirm']", "WEB");
    click("#run-form button[type='submit']");
    EXPECT_EQ(text("#run-error"), "El nombre no coincide.");
    EXPECT_TRUE(gitea().requests_matching("POST", "dispatches").empty());
    // The field is cleared first so the typed text replaces it; surrounding spaces are then
    // accepted.
    run_script("document.querySelector('#run-form input[name=confirm]').value = ''; return true;");
    type("#run-form input[name='confirm']", "  web ");

    // A launch the server refuses leaves the dialog open with what was typed.
    gitea().control("set_repo", {{"owner", "ana"}, {"name", "web"}, {"disabled_workflows", Json::array({"borrar.yml"})}});
    click("#run-form button[type='submit']");
    ASSERT_TRUE(wait_for("return document.getElementById('run-error').textContent !== '' && "
                         "!document.querySelector('#run-form button[type=submit]').disabled;"));
    EXPECT_NE(text("#run-error"), "El nombre no coincide.");
    EXPECT_EQ(run_script("return document.querySelector('#run-form input[required]').value;"), "Limpieza semanal");
    // With the workflow enabled again, the same open dialog launches, closes and shows the success
    // toast.
    gitea().control("set_repo", {{"owner", "ana"}, {"name", "web"}, {"disabled_workflows", Json::array()}});
    click("#run-form button[type='submit']");
    ASSERT_TRUE(wait_toast("«Borrar caché» lanzada. Te avisaremos al terminar.")) << program_stderr();
    EXPECT_EQ(run_script("return document.getElementById('modal-root').children.length;"), 0);

    const Json runs = gitea().control("runs", {{"owner", "ana"}, {"name", "web"}});
    // The run list may come wrapped in "runs" or bare.
    const Json& list = runs.contains("runs") ? runs["runs"] : runs;
    ASSERT_EQ(list.size(), 1u) << runs.dump();
    // All inputs arrive as strings: the hidden version carries the tag and the checked box is sent
    // as "true".
    EXPECT_EQ(nlohmann::json(list[0]["inputs"]), nlohmann::json::parse(R"({"version": "v1.0.0", "entorno": "pruebas",
                                                                         "motivo": "Limpieza semanal",
                                                                         "completa": "true"})"));
    // The run is launched on the tag's ref, not on the branch.
    EXPECT_EQ(list[0]["path"], "borrar.yml@refs/tags/v1.0.0");

    // The run shows up in the open panel, unfolds, and is followed until it ends.
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " .run-row") + ");", 30s));
    EXPECT_NE(text(c + " .run-row").find("Borrar caché"), std::string::npos);
    // Unfolding the run row loads its jobs.
    click(c + " .run-row");
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " .job") + ");", 30s));
    // The wait is long because the plan needs several one-second readings before success; both the
    // row's chip and the job head must reach "Correcto".
    ASSERT_TRUE(wait_for("const chip = document.querySelector(" + js_text(c + " .run-row .chip") +
                         "); const job = document.querySelector(" + js_text(c + " .job-head .muted") +
                         "); return chip.textContent === 'Correcto' && job.textContent.startsWith('Correcto');",
                         90s))
        << program_stderr();
    // Step names come from each step's second span.
    EXPECT_EQ(run_script("return [...document.querySelectorAll(arguments[0] + ' .steps li span:nth-child(2)')]"
                         ".map((s) => s.textContent);",
                         Json::array({c})),
              Json::array({"Set up job", "Run borrar.yml", "Complete job"}));
    click(c + " [data-act='job-log']");
    ASSERT_TRUE(wait_for("return !!document.querySelector(" + js_text(c + " pre.log") + ");", 30s));
    const std::string log = text(c + " pre.log");
    EXPECT_NE(log.find("Job build: success"), std::string::npos) << log;
    // A "Z " would be left by a time stamp at the start of a line; the log must have none.
    EXPECT_EQ(log.find("Z "), std::string::npos) << "time stamps are gone: " << log;
    // The same button hides the log once it is shown, and clicking it again removes the pre.
    EXPECT_EQ(text(c + " [data-act='job-log']"), "Ocultar registro");
    screenshot("registro");
    click(c + " [data-act='job-log']");
    EXPECT_EQ(run_script("return document.querySelector(arguments[0] + ' pre.log') === null;", Json::array({c})),
              true);
}

}  // namespace
}  // namespace nimbrel::test
