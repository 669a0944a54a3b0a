// The pure pieces of the working-version and action subcommands, as tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cmd_shared.h"
#include "lib/run_predicates.h"

namespace nimbrel {
namespace {

// Vowels lose their acute accents and diaereses, Ñ and ñ become n, and letters it does not map,
// such as Ç or â, are dropped. Everything is lowercased. Each run of other characters (spaces,
// underscore, slash, dot, hyphen) becomes a single hyphen, and leading or trailing hyphens are
// trimmed, so input with no kept letters or digits gives "".
TEST(Cli2Helpers, WorkingVersionSlug) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Mejora Informes", "mejora-informes"},
        {"Año_2025/Q1", "ano-2025-q1"},
        {"Niño-ÇA", "nino-a"},
        {"  ÀÉÍÓÚ àéíóú äëïöü ÑÇ  ", "aeiou-aeiou-aeiou-n"},
        {"a.b  c", "a-b-c"},
        {"---", ""},
        {"", ""},
        {"¿…?", ""},
        {"-x-", "x"},
        {"v2.0 ñâ", "v2-0-n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(working_version_slug(in), out) << in;
}

// A recognised conclusion sets the label. Otherwise the status does: queued and waiting give En
// cola, in_progress and running give En curso, and success, failure and cancelled map as
// conclusions do. The rows show "skipped" or "completed" as a status, a "neutral" conclusion and
// the capitalised "Success" all falling to En cola. The rows count a run as finished for a
// non-empty conclusion or a terminal status word. Matching is case-sensitive, so "Success" is
// neither finished nor succeeded.
TEST(Cli2Helpers, RunStatesLabelsAndEnds) {
    struct Case {
        std::string status, conclusion, label;
        bool finished, succeeded;
    };
    const std::vector<Case> cases = {
        {"completed", "success", "Correcto", true, true},
        {"completed", "failure", "Falló", true, false},
        {"completed", "cancelled", "Cancelada", true, false},
        {"completed", "skipped", "Omitida", true, false},
        {"queued", "", "En cola", false, false},
        {"waiting", "", "En cola", false, false},
        {"in_progress", "", "En curso", false, false},
        {"running", "", "En curso", false, false},
        {"in_progress", "neutral", "En curso", true, false},
        {"completed", "neutral", "En cola", true, false},
        {"success", "", "Correcto", true, true},
        {"failure", "", "Falló", true, false},
        {"cancelled", "", "Cancelada", true, false},
        {"skipped", "", "En cola", true, false},
        {"completed", "", "En cola", true, false},
        {"Success", "", "En cola", false, false},
    };
    for (const auto& c : cases) {
        WorkflowRun run;
        run.status = c.status;
        run.conclusion = c.conclusion;
        EXPECT_EQ(run_state_label(run), c.label) << c.status << "/" << c.conclusion;
        EXPECT_EQ(run_finished(run), c.finished) << c.status << "/" << c.conclusion;
        EXPECT_EQ(run_succeeded(run), c.succeeded) << c.status << "/" << c.conclusion;
    }
}

// Which listed run a launch started. The launch happened at 2026-03-01T09:00:00Z.
TEST(Cli2Helpers, TheLaunchedRunAmongTheListedOnes) {
    // The launch instant in Unix seconds, matching the time named in the comment above.
    const std::int64_t launched_at = 1772355600;
    auto run = [](std::int64_t id, const std::string& workflow, const std::string& created,
                  const std::string& started) {
        WorkflowRun r;
        r.id = id;
        r.workflow = workflow;
        r.created = created;
        // An empty start time is copied from the creation time, so created_new is dated by both
        // fields and queued_new by neither.
        r.started = started.empty() ? created : started;
        return r;
    };
    const WorkflowRun queued_new = run(9, "deploy.yml", "", "");
    const WorkflowRun started_new = run(9, "deploy.yml", "", "2026-03-01T09:00:05Z");
    // This is the launch instant written with a +01:00 offset. It must therefore be parsed with
    // its offset and count as not earlier than the launch.
    const WorkflowRun created_new = run(9, "deploy.yml", "2026-03-01T10:00:00+01:00", "");
    // Queued before the launch, started after it; without a creation time.
    const WorkflowRun started_late = run(8, "deploy.yml", "", "2026-03-01T09:00:03Z");
    const WorkflowRun created_early = run(8, "deploy.yml", "2026-03-01T08:59:00Z", "2026-03-01T09:00:03Z");
    const WorkflowRun other = run(10, "build.yml", "", "2026-03-01T09:00:04Z");

    struct Case {
        const char* what;
        std::vector<WorkflowRun> runs;
        std::optional<std::int64_t> last_id;
        std::optional<std::int64_t> found;
    };
    // With a last id, any deploy run above it is found whatever its dates, while build.yml's id 10
    // is skipped. Without one, dates decide. started_late, three seconds after the launch with no
    // creation time, is never taken in these rows, while started_new, five seconds after, is. A
    // run created before the launch is not taken even though it started after.
    const std::vector<Case> cases = {
        {"above the last id, however it is dated", {other, queued_new, started_late}, 8, 9},
        {"nothing above the last id", {other, started_late}, 8, std::nullopt},
        {"the last id of an empty list", {queued_new}, 0, 9},
        {"no last id: created at the launch", {other, created_new, started_late}, std::nullopt, 9},
        {"no last id: started after the launch", {other, started_new, started_late}, std::nullopt, 9},
        {"no last id: queued, not dated yet", {other, queued_new, started_late}, std::nullopt, std::nullopt},
        {"no last id: created before the launch", {created_early}, std::nullopt, std::nullopt},
        {"no run of the workflow", {other}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        LaunchMark mark{c.last_id, launched_at};
        auto found = find_launched_run(c.runs, "deploy.yml", mark);
        EXPECT_EQ(found ? std::optional<std::int64_t>(found->id) : std::nullopt, c.found) << c.what;
    }

    // A failed listing leaves no last id, so detection falls back to dates. Otherwise the mark
    // holds the highest id of any workflow (10, from build.yml), and 0 for an empty list.
    EXPECT_FALSE(mark_launch(Result<std::vector<WorkflowRun>>(fail("roto")), launched_at).last_id);
    LaunchMark mark = mark_launch(std::vector<WorkflowRun>{started_late, other, queued_new}, launched_at);
    EXPECT_EQ(mark.last_id, 10);
    EXPECT_EQ(mark.launched_at, launched_at);
    EXPECT_EQ(mark_launch(std::vector<WorkflowRun>{}, launched_at).last_id, 0);
}

// A run that passes returns the published version. Every refusal row has three changes since the
// version, so each row is refused by the first check it fails. The branch check comes first even
// with a red light, then the light, then the version, then the count of changes.
TEST(Cli2Helpers, ActionPreconditionsInTheirOrder) {
    RepoStatus ready;
    ready.light = StatusLight::Verde;
    ready.on_default = true;
    ready.version = "v1.2.0";
    auto ok = check_action_preconditions(ready);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "v1.2.0");

    struct Case {
        bool on_default;
        StatusLight light;
        std::string version;
        std::uint32_t since;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {false, StatusLight::Rojo, "", 3, "Las acciones se lanzan desde la principal (nimbrel cambiar principal)."},
        {true, StatusLight::Amarillo, "", 3, "Para lanzar acciones el proyecto tiene que estar al día con el servidor."},
        {true, StatusLight::Verde, "", 3, "Aún no hay ninguna versión publicada: publica una (nimbrel publicar)."},
        {true, StatusLight::Verde, "v1.2.0", 3,
         "Hay 3 cambio(s) desde la versión v1.2.0: publica una nueva versión (nimbrel publicar)."},
    };
    for (const auto& c : cases) {
        RepoStatus s;
        s.on_default = c.on_default;
        s.light = c.light;
        s.version = c.version;
        s.since_version = c.since;
        auto refused = check_action_preconditions(s);
        ASSERT_FALSE(refused.ok()) << c.refusal;
        EXPECT_EQ(refused.error(), c.refusal);
    }
}

// Each listed input is shown as "--name=…", then its options in brackets joined by "|", then its
// default in parentheses, then "*" if it is required. The three optional string inputs with no
// default are left out, while the choice input named "tag" is kept.
TEST(Cli2Helpers, InputFieldsToFill) {
    auto input = [](std::string name, std::string kind, bool required = false, std::string def = "",
                    std::vector<std::string> options = {}) {
        WorkflowInput i;
        i.name = std::move(name);
        i.kind = std::move(kind);
        i.required = required;
        i.default_value = std::move(def);
        i.options = std::move(options);
        return i;
    };
    const std::vector<WorkflowInput> inputs = {
        input("environment", "choice", true, "pre", {"pre", "pro"}),
        input("version", "string"),
        input("Versión", "string"),
        input("TAG", "string"),
        input("tag", "choice", false, "", {"a"}),
        input("dry_run", "boolean", false, "false"),
        input("notas", "string", true),
    };
    EXPECT_EQ(list_action_inputs(inputs),
              (std::vector<std::string>{"--environment=… [pre|pro] (por defecto: pre) *", "--tag=… [a]",
                                        "--dry_run=… (por defecto: false)", "--notas=… *"}));
}

}  // namespace
}  // namespace nimbrel
