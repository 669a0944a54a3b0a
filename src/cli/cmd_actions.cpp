// Launching an action from the terminal and following its run to the end.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd_shared.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/resolve.h"
#include "lib/run_predicates.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/test_knobs.h"

namespace nimbrel {

namespace {

// With the default five-second interval, 720 polls make the one hour named in the give-up message;
// a shortened test interval keeps the same count of polls.
constexpr int kMaxPolls = 720;

std::chrono::milliseconds poll_interval() {
    // Test builds may shorten the wait so that following a run stays quick.
    if (auto ms = test_knob_number("NIMBREL_RUN_POLL_MS")) return std::chrono::milliseconds(*ms);
    return std::chrono::seconds(5);
}

// Everything cmd_lanzar resolves before launching, so the coroutine reads no arguments itself;
// follow comes from the --seguir flag.
struct Launch {
    std::string project_name;
    std::string owner;
    std::string repo;
    Workflow workflow;
    std::string version;
    InputFields inputs;
    bool follow = false;
};

// The run list is read before dispatching and marked with the current time, so later polls can
// pick out the run this dispatch started rather than an earlier run of the same workflow.
Task<Status> cli_launch_action(const CliContext& ctx, const Launch& launch) {
    const GiteaClient& client = ctx.gitea;
    auto before = co_await run_blocking([&] { return fetch_runs(client, launch.owner, launch.repo); });
    const LaunchMark mark = mark_launch(before, static_cast<std::int64_t>(std::time(nullptr)));
    Status dispatched = co_await run_blocking([&] {
        return dispatch_workflow(client, launch.owner, launch.repo, launch.workflow.file, launch.version,
                                 launch.inputs);
    });
    // The failure quotes the server, so it is flattened to one terminal line like every other
    // server text printed here.
    if (!dispatched) co_return fail(terminal_field(dispatched.error()));
    cli_print("«" + terminal_field(launch.workflow.name) + "» lanzada sobre la versión " +
              terminal_field(launch.version) + " de " + terminal_field(launch.project_name) + ".\n");
    if (!launch.follow) {
        cli_print("Sigue su estado con: nimbrel ejecuciones   (o añade --seguir)\n");
        co_return Status{};
    }

    std::string last_label;
    // Each pass sleeps first, so the first look comes one interval after the dispatch; a failed
    // fetch or a run not yet listed just uses up one of the 720 polls.
    for (int polls = 0;; ++polls) {
        if (polls == kMaxPolls)
            co_return fail("La acción sigue en marcha después de una hora; consulta «nimbrel ejecuciones».");
        co_await sleep_for(poll_interval());

        auto runs = co_await run_blocking([&] { return fetch_runs(client, launch.owner, launch.repo); });
        if (!runs) continue;
        std::optional<WorkflowRun> followed = find_launched_run(*runs, launch.workflow.file, mark);
        if (!followed) continue;

        std::string label = run_state_label(*followed);
        // A state is printed only when its label differs from the last one shown, so polls that
        // see no change stay silent.
        if (label != last_label) {
            cli_print("  " + label + "\n");
            last_label = label;
        }
        if (run_finished(*followed)) {
            if (run_succeeded(*followed)) co_return Status{};
            co_return fail("«" + terminal_field(launch.workflow.name) + "» ha terminado con errores.");
        }
    }
}

}  // namespace

// The action word matches case-insensitively against a workflow's name, its file, or its file
// without ".yml" (so "deploy" finds "Deploy.yml"), and the first match in list order wins.
Status cmd_lanzar(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    if (args.positionals.empty())
        return fail("Indica qué acción: nimbrel lanzar \"<acción>\" (mira «nimbrel acciones»).");
    const std::string& word = args.positionals.front();

    std::vector<Workflow> workflows = parse_workflow(list_workflow_files(ctx.identity, project->path));
    const std::string wanted = to_lower(word);
    const Workflow* workflow = nullptr;
    for (const auto& candidate : workflows) {
        std::string file = to_lower(candidate.file);
        if (to_lower(candidate.name) == wanted || file == wanted || file == wanted + ".yml") {
            workflow = &candidate;
            break;
        }
    }
    if (!workflow) return fail("No hay ninguna acción «" + terminal_field(word) + "». Mira «nimbrel acciones».");

    // The status here is computed with a fetch, and the checked preconditions yield the version
    // that the launch runs on.
    auto version = check_action_preconditions(compute_status(ctx.identity, project->path, true));
    if (!version) return version.failure();

    InputFields inputs;
    // Each input takes, in order: the checked version if it is the version input, a --name=value
    // option, a bare flag for a boolean (as "true"), or else its default.
    for (const auto& input : workflow->inputs) {
        std::string value;
        const std::string name = to_lower(input.name);
        if (is_version_input(input))
            value = *version;
        else if (auto given = option_values(args, {name}))
            value = *given;
        else if (input.kind == "boolean" && args.has_flag(name))
            value = "true";
        else
            value = input.default_value;
        if (input.required && is_blank(value))
            return fail("Falta el campo obligatorio --" + terminal_field(input.name) + "=… (" +
                        terminal_field(input.description) + ")");
        // An empty value skips the choice check; it was already refused above only if the field is
        // required.
        if (input.kind == "choice" && !input.options.empty() && !value.empty()) {
            bool listed = false;
            for (const auto& option : input.options) listed = listed || option == value;
            if (!listed)
                return fail("--" + terminal_field(input.name) + " solo admite: " +
                            terminal_field(join_texts(input.options, ", ")));
        }
        inputs.emplace_back(input.name, value);
    }

    // Without --si a delicate action asks first; refusing returns success with nothing_done set,
    // so nothing counts as a failure.
    if (workflow->danger && !args.has_flag("si")) {
        cli_print("«" + terminal_field(workflow->name) + "» es una acción delicada sobre " +
                  terminal_field(project->name) + ".\n");
        if (!ask_confirmation("¿Seguro que quieres lanzarla?")) {
            cli_print("No se ha lanzado nada.\n");
            ctx.nothing_done = true;
            return {};
        }
    }

    Launch launch{project->name, project->owner, project->repo, *workflow, *version, std::move(inputs),
                  args.has_flag("seguir")};
    // block_on drives the whole launch, including any following, to its end on this thread.
    return block_on(cli_launch_action(ctx, launch));
}

}  // namespace nimbrel
