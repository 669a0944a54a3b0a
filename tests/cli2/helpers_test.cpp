// The pure pieces of the working-version and action subcommands, as tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cmd_shared.h"
#include "lib/run_predicates.h"

namespace nimbrel {
namespace {

// The table expects accented letters to lose their marks (Ñ gives n) while Ç is dropped, as
// "Niño-ÇA" giving "nino-a" shows. Any run of other characters, such as spaces, "_", "/" or ".",
// becomes one hyphen, and hyphens at either end go. So "a.b  c" gives "a-b-c", and "---" or "¿…?"
// leave an empty slug.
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
    // Streaming `in` names the failing row, since every row runs inside this one test.
    for (const auto& [in, out] : cases) EXPECT_EQ(working_version_slug(in), out) << in;
}

// Per these rows, status is matched case-sensitively ("Success" is neither finished nor labelled
// Correcto). A bare status of success, failure, cancelled or skipped counts as finished without a
// conclusion. A non-empty conclusion marks even in_progress as finished, and only a success
// succeeds.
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
        // Only status and conclusion are set, so every other field keeps its default on each row.
        WorkflowRun run;
        run.status = c.status;
        run.conclusion = c.conclusion;
        EXPECT_EQ(run_state_label(run), c.label) << c.status << "/" << c.conclusion;
        EXPECT_EQ(run_finished(run), c.finished) << c.status << "/" << c.conclusion;
        EXPECT_EQ(run_succeeded(run), c.succeeded) << c.status << "/" << c.conclusion;
    }
}

// Each refusal row also breaks every check listed after it. It can only get its expected message
// if the checks run in this order: default branch, then the light, then a published version, then
// changes since it.
TEST(Cli2Helpers, ActionPreconditionsInTheirOrder) {
    RepoStatus ready;
    ready.light = StatusLight::Verde;
    ready.on_default = true;
    ready.version = "v1.2.0";
    auto ok = check_action_preconditions(ready);
    ASSERT_TRUE(ok.ok());
    // The success value is the version to launch on, taken as is from the status.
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

TEST(Cli2Helpers, InputFieldsToFill) {
    // Omitted arguments give an optional input with no default and no options.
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
    // Expected format: options in brackets joined by "|", the default in parentheses, "*" for
    // required. Input order is kept. The string inputs named version, Versión and TAG are absent,
    // while the choice input tag stays.
    EXPECT_EQ(list_action_inputs(inputs),
              (std::vector<std::string>{"--environment=… [pre|pro] (por defecto: pre) *", "--tag=… [a]",
                                        "--dry_run=… (por defecto: false)", "--notas=… *"}));
}

}  // namespace
}  // namespace nimbrel
