// Published versions, the list of actions and of their runs, and the pieces
// the launch of an action shares with them.
#include <map>
#include <string>
#include <vector>

#include "cli/cli_wait.h"
#include "cli/cmd_shared.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/resolve.h"
#include "git/versions.h"
#include "lib/gitea_session.h"
#include "util/text.h"

namespace nimbrel {

// Implements the subcommands for published versions, actions and runs: listing tags, publishing a
// new tag, listing the workflow files with their input fields, and listing recent runs. Each
// command first resolves the project from the command line and returns that failure unchanged.
// Server data is fetched through wait_blocking on ctx.gitea, while local state comes from
// compute_status and the workflow files under the project path. The first function returns the
// published version an action would run on; it checks, in order, being on the default branch, a
// green light, an existing version and zero changes since that version, and the first check that
// fails gives the failure text.
Result<std::string> check_action_preconditions(const RepoStatus& status) {
    if (!status.on_default) return fail("Las acciones se lanzan desde la principal (nimbrel cambiar principal).");
    if (status.light != StatusLight::Verde)
        return fail("Para lanzar acciones el proyecto tiene que estar al día con el servidor.");
    if (status.version.empty()) return fail("Aún no hay ninguna versión publicada: publica una (nimbrel publicar).");
    if (status.since_version != 0)
        return fail("Hay " + std::to_string(status.since_version) + " cambio(s) desde la versión " +
                    terminal_field(status.version) + ": publica una nueva versión (nimbrel publicar).");
    return status.version;
}

// Only string inputs named version, versión or tag (compared after to_lower) count.
// list_action_inputs leaves them out of the fields it shows.
bool is_version_input(const WorkflowInput& input) {
    if (input.kind != "string") return false;
    std::string name = to_lower(input.name);
    return name == "version" || name == "versión" || name == "tag";
}

// Builds one display text per input and skips version inputs. For example, an input env with
// options a and b, default a and required set becomes "--env=… [a|b] (por defecto: a) *". The
// result is empty when every input is a version input.
std::vector<std::string> list_action_inputs(const std::vector<WorkflowInput>& inputs) {
    std::vector<std::string> out;
    for (const auto& input : inputs) {
        if (is_version_input(input)) continue;
        std::string text = "--" + terminal_field(input.name) + "=…";
        if (!input.options.empty()) text += " [" + terminal_field(join_texts(input.options, "|")) + "]";
        if (!input.default_value.empty()) text += " (por defecto: " + terminal_field(input.default_value) + ")";
        if (input.required) text += " *";
        out.push_back(std::move(text));
    }
    return out;
}

// A known conclusion wins over the status. Next, a running status gives "En curso". The status is
// read as a conclusion only when the conclusion is empty. Anything else, including an unknown
// conclusion such as "timeout", falls through to "En cola".
std::string run_state_label(const WorkflowRun& run) {
    const std::string& conclusion = run.conclusion;
    const std::string& status = run.status;
    if (conclusion == "cancelled") return "Cancelada";
    if (conclusion == "success") return "Correcto";
    if (conclusion == "failure") return "Falló";
    if (conclusion == "skipped") return "Omitida";
    if (status == "in_progress" || status == "running") return "En curso";
    if (conclusion.empty()) {
        if (status == "cancelled") return "Cancelada";
        if (status == "success") return "Correcto";
        if (status == "failure") return "Falló";
    }
    return "En cola";
}

namespace {

// An ISO time as "YYYY-MM-DD HH:MM": every "T" a space, cut after 16 bytes
// when that does not split a character.
std::string short_time(std::string text) {
    for (char& c : text)
        if (c == 'T') c = ' ';
    // Byte 16 is tested for the UTF-8 continuation pattern 10xxxxxx. If it matches, cutting there
    // would split a character, so the text is left whole. A 20-byte ASCII time keeps its first 16
    // bytes.
    if (text.size() > 16 && (static_cast<unsigned char>(text[16]) & 0xC0) != 0x80) text.resize(16);
    return text;
}

}  // namespace

// An empty tag list is a success that only prints a notice. Otherwise at most the first 20 tags
// are printed, in the order list_tags returns them.
Status cmd_versiones(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    auto tags = wait_blocking([&] { return list_tags(ctx.gitea, project->owner, project->repo); });
    if (!tags) return tags.failure();
    const std::string name = terminal_field(project->name);
    if (tags->empty()) {
        cli_print(name + " aún no tiene versiones publicadas (nimbrel publicar).\n");
        return {};
    }
    cli_print("Versiones publicadas de " + name + " (la más reciente primero):\n");
    for (std::size_t i = 0; i < tags->size() && i < 20; ++i) cli_print("  " + terminal_field((*tags)[i]) + "\n");
    return {};
}

Status cmd_publicar(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    // The branch and light are checked locally before any server request, so a refused publish
    // never contacts Gitea.
    RepoStatus status = compute_status(ctx.identity, project->path, true);
    if (!status.on_default) return fail("Las versiones se publican desde la principal (nimbrel cambiar principal).");
    if (status.light != StatusLight::Verde)
        return fail("El proyecto tiene que estar al día para publicar (mira «nimbrel estado»).");

    auto tags = wait_blocking([&] { return list_tags(ctx.gitea, project->owner, project->repo); });
    if (!tags) return tags.failure();
    // The proposal is computed even when a version is given explicitly, because the flag branches
    // below read it.
    VersionProposal proposal = propose_versions(*tags);

    std::string version;
    // Precedence: --version, then the first positional, then --correccion or --corrección,
    // --mejora, --importante. The chosen text is passed on as it is.
    if (auto option = option_values(args, {"version"}))
        version = *option;
    else if (!args.positionals.empty())
        version = args.positionals.front();
    else if (args.has_flag("correccion") || args.has_flag("corrección"))
        version = proposal.patch;
    else if (args.has_flag("mejora"))
        version = proposal.minor;
    else if (args.has_flag("importante"))
        version = proposal.major;
    else {
        cli_print("Última versión: " + terminal_field(proposal.latest.value_or("ninguna")) + "\n");
        cli_print("Elige qué tipo de versión publicar:\n");
        cli_print("  nimbrel publicar --correccion   → " + proposal.patch + "  (arreglos)\n");
        cli_print("  nimbrel publicar --mejora       → " + proposal.minor + "  (novedades)\n");
        cli_print("  nimbrel publicar --importante   → " + proposal.major + "  (cambios grandes)\n");
        cli_print("  nimbrel publicar --version vX.Y.Z\n");
        // Only the menu of proposals was printed. This flag makes record_cli_event skip the
        // version_publicada event, even though the command succeeds.
        ctx.nothing_done = true;
        return {};
    }

    // Release notes come from --notas, --mensaje or -m, and are empty when none is given.
    std::string notes = option_values(args, {"notas", "mensaje", "m"}).value_or("");
    cli_print("Publicando la versión " + terminal_field(version) + " de " + terminal_field(project->name) + "…\n");
    return report_outcome(git_publish_version(ctx.identity, project->path, version, notes));
}

Status cmd_acciones(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    const std::string name = terminal_field(project->name);
    // The actions are read from the local workflow files, not from the server. A project without
    // such files prints a notice and succeeds.
    std::vector<Workflow> workflows = parse_workflow(list_workflow_files(ctx.identity, project->path));
    if (workflows.empty()) {
        cli_print(name + " no tiene acciones.\n");
        return {};
    }
    // A failed precondition does not stop the listing. Its text is shown as the reason the actions
    // cannot be launched now.
    auto version = check_action_preconditions(compute_status(ctx.identity, project->path, true));
    if (!version)
        cli_print("Acciones de " + name + " — ahora no se pueden lanzar: " + version.error() + "\n\n");
    else
        cli_print("Acciones de " + name + " (se lanzan sobre la versión " + terminal_field(*version) + "):\n\n");

    for (const auto& workflow : workflows) {
        // Actions flagged as dangerous are marked "(delicada)". Launching one asks for
        // confirmation unless --si is given.
        cli_print("  «" + terminal_field(workflow.name) + "»" + (workflow.danger ? "  (delicada)" : "") + "\n");
        // The description is one line made of the file's leading comments.
        if (!workflow.description.empty()) cli_print("     " + terminal_field(workflow.description) + "\n");
        std::vector<std::string> fields = list_action_inputs(workflow.inputs);
        // The field line is omitted when every input is a version input or there are none.
        if (!fields.empty()) cli_print("     Campos: " + join_texts(fields, ", ") + "\n");
        cli_print("\n");
    }
    cli_print("Para lanzar una:  nimbrel lanzar \"<acción>\" [--campo=valor …] [--seguir]\n");
    return {};
}

Status cmd_ejecuciones(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project) return project.failure();
    // Maps workflow file to display name. emplace keeps the first name if two workflows report the
    // same file.
    std::map<std::string, std::string> names;
    for (const auto& workflow : parse_workflow(list_workflow_files(ctx.identity, project->path)))
        names.emplace(workflow.file, workflow.name);

    auto runs = wait_blocking([&] { return fetch_runs(ctx.gitea, project->owner, project->repo); });
    if (!runs) return runs.failure();
    const std::string name = terminal_field(project->name);
    if (runs->empty()) {
        cli_print(name + " aún no tiene ejecuciones.\n");
        return {};
    }
    cli_print("Últimas ejecuciones de " + name + ":\n");
    // At most 10 runs are shown, in the order fetch_runs returns them. A run whose workflow file
    // is unknown locally shows the raw workflow value.
    for (std::size_t i = 0; i < runs->size() && i < 10; ++i) {
        const WorkflowRun& run = (*runs)[i];
        auto named = names.find(run.workflow);
        const std::string& action = named != names.end() ? named->second : run.workflow;
        // Fields are made one line before they are padded, so that the
        // columns count what the terminal shows.
        cli_print("  " + pad_right(run_state_label(run), 11) + " " + pad_right(terminal_field(action), 28) + " " +
                  pad_right(terminal_field(run.version), 10) + " " + terminal_field(short_time(run.started)) +
                  "\n");
    }
    return {};
}

}  // namespace nimbrel
