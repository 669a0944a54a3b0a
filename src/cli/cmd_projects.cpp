// The project subcommands and the day-to-day work: listing, checking,
// downloading, uploading and bringing the default branch's news.
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd_shared.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/resolve.h"
#include "git/operations.h"
#include "git/status.h"
#include "util/text.h"

namespace nimbrel {

namespace {

// Gives the Spanish label of each light. A value outside the enum gets an empty label.
const char* light_label(StatusLight light) {
    switch (light) {
        case StatusLight::Verde: return "Al día";
        case StatusLight::Amarillo: return "Cambios sin subir";
        case StatusLight::Azul: return "Novedades en el servidor";
        case StatusLight::Rojo: return "Requiere atención";
        case StatusLight::Gris: return "Sin conexión";
    }
    return "";
}

// Off the default branch only the branch is named. On it, the published version and the changes
// since it are added when known: version "1.2" with 3 changes gives "principal, versión publicada
// 1.2 + 3 cambio(s) sin publicar".
std::string describe_location(const RepoStatus& status) {
    if (!status.on_default) return "versión de trabajo «" + terminal_field(status.branch) + "»";
    std::string text = "principal";
    if (!status.version.empty()) {
        text += ", versión publicada " + terminal_field(status.version);
        if (status.since_version != 0) {
            text += " + " + std::to_string(status.since_version) + " cambio(s) sin publicar";
        }
    }
    return text;
}

// Prints one three-line block per configured project. Each block's status is computed just before
// it is printed, and stdout is flushed after each block, so results appear one by one while the
// rest are still being checked.
void print_projects(const CliContext& ctx) {
    if (ctx.config.projects.empty()) {
        cli_print("No tienes proyectos. Añádelos desde la ventana de Nimbrel (nimbrel abrir).\n");
        return;
    }
    cli_print("Comprobando con el servidor…\n\n");
    // The indent is 27 spaces (2 + 24 + 1), which lines the summary and path up under the label
    // column after the name padded to 24.
    const std::string indent = "  " + std::string(24, ' ') + " ";
    for (const auto& project : ctx.config.projects) {
        const RepoStatus status = compute_status(ctx.identity, project.path, true);
        cli_print("  " + pad_right(terminal_field(project.name), 24) + " " +
                  pad_right(light_label(status.light), 26) + " " + describe_location(status) + "\n");
        cli_print(indent + terminal_field(status.summary) + "\n");
        cli_print(indent + terminal_field(project.path) + "\n\n");
        std::fflush(stdout);
    }
}

using Suggestion = std::pair<std::string, std::string>;

// The light picks the first suggestion. Only Verde falls through to advice that depends on where
// the user stands, and Gris gets no working-version entry.
std::vector<Suggestion> suggestions(const RepoStatus& status) {
    const Suggestion working{"versiones-trabajo", "Lista, crea o cambia de versión de trabajo."};
    switch (status.light) {
        case StatusLight::Amarillo:
            return {{"subir", "Sube tus cambios al servidor."}, working};
        case StatusLight::Azul:
            return {{"descargar", "Descarga las novedades del servidor."}, working};
        case StatusLight::Rojo:
            return {{"subir", "Junta tus cambios con los del servidor y los sube."}, working};
        case StatusLight::Gris:
            return {{"estado", "Volver a comprobar cuando haya conexión."}};
        case StatusLight::Verde:
            break;
    }
    // On the default branch, actions are offered only when a published version exists with no
    // changes since it; otherwise publishing comes first.
    if (status.on_default) {
        if (!status.version.empty() && status.since_version == 0) {
            return {{"acciones", "Lista las acciones que puedes lanzar sobre la versión " +
                                     terminal_field(status.version) + "."},
                    {"lanzar \"<acción>\"", "Lanza una acción."},
                    working};
        }
        return {{"publicar", "Publica una nueva versión para poder lanzar acciones."}, working};
    }
    std::vector<Suggestion> out;
    // On a working version, review is offered only when it has changes of its own, and bringing
    // news only when the default branch has moved ahead. "integrar" and the working-version entry
    // are always added.
    if (status.base_ahead > 0) {
        out.push_back({"solicitar-revision", "Pide que revisen tus cambios para integrarlos."});
    }
    if (status.base_behind > 0) out.push_back({"traer-novedades", "Trae las novedades de la principal."});
    out.push_back({"integrar", "Integra tu solicitud de revisión si ya está aprobada."});
    out.push_back(working);
    return out;
}

// The default message's date, "dd/mm/aaaa a las hh:mm" in local time; "hoy"
// when the clock or the time zone cannot be read. Formatted here: a program
// found through PATH could be one of a project's own files.
std::string date_text() {
    // localtime_r is not required to read the time zone by itself, so tzset runs first.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64];
    // Falls back to "hoy" when the clock read fails, localtime_r fails, or strftime returns 0
    // because the text did not fit in 64 bytes.
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local) ||
        std::strftime(text, sizeof text, "%d/%m/%Y a las %H:%M", &local) == 0)
        return "hoy";
    return text;
}

}  // namespace

Status cmd_proyectos(CliContext& ctx, const CliArgs&) {
    print_projects(ctx);
    return {};
}

// An unresolved project is an error only when --proyecto or -p was given. With no project named,
// the command lists every project instead.
Status cmd_estado(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project.ok()) {
        if (option_values(args, {"proyecto", "p"})) return project.failure();
        print_projects(ctx);
        return {};
    }
    const Project& p = project.value();
    const RepoStatus status = compute_status(ctx.identity, p.path, true);
    std::string text = terminal_field(p.name) + "  (" + terminal_field(p.id) + ")\n";
    text += "  Carpeta:  " + terminal_field(p.path) + "\n";
    text += std::string("  Estado:   ") + light_label(status.light) + " — " + terminal_field(status.summary) + "\n";
    text += "  Dónde:    " + describe_location(status) + "\n";
    // Only a working version has a base to fall behind, so the note is left out on the default
    // branch.
    if (!status.on_default && status.base_behind > 0) {
        text += "  La principal tiene " + std::to_string(status.base_behind) +
                " novedad(es) que no tienes: nimbrel traer-novedades\n";
    }
    text += "\nQué puedes hacer ahora:\n";
    for (const auto& [command, description] : suggestions(status)) {
        text += "  nimbrel " + pad_right(command, 22) + " " + description + "\n";
    }
    cli_print(text);
    return {};
}

Status cmd_descargar(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project.ok()) return project.failure();
    cli_print("Descargando del servidor «" + terminal_field(project->name) + "»…\n");
    std::fflush(stdout);
    return report_outcome(git_update(ctx.identity, project->path));
}

// The message comes from --mensaje/-m, else from the first positional. A blank one becomes
// "Cambios del dd/mm/aaaa a las hh:mm", or "Cambios del hoy" when the date cannot be read.
Status cmd_subir(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project.ok()) return project.failure();
    std::string message;
    if (auto given = option_values(args, {"mensaje", "m"})) {
        message = *given;
    } else if (!args.positionals.empty()) {
        message = args.positionals.front();
    }
    if (is_blank(message)) message = "Cambios del " + date_text();
    cli_print("Subiendo al servidor «" + terminal_field(project->name) + "»…\n");
    std::fflush(stdout);
    return report_outcome(git_save_and_push(ctx.identity, project->path, message));
}

Status cmd_traer_novedades(CliContext& ctx, const CliArgs& args) {
    auto project = resolve_project(ctx.config.projects, args);
    if (!project.ok()) return project.failure();
    return report_outcome(git_bring_base(ctx.identity, project->path));
}

}  // namespace nimbrel
