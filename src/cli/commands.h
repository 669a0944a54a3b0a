#pragma once
// Every subcommand of the command-line interface, one function per command
// word (the other words for it are mapped by the dispatcher in frame.cpp).
// Each one prints its own output on standard output through cli_print and ends
// with success or with one failure text; it never prints its failure and never
// records activity: run_cli does both afterwards.
#include <string>
#include <string_view>

#include "util/result.h"

namespace nimbrel {

struct CliArgs;
struct CliContext;
struct OpResult;

using SubcommandFn = Status (*)(CliContext& ctx, const CliArgs& args);

// Projects and day-to-day work (cmd_projects.cpp).
Status cmd_proyectos(CliContext& ctx, const CliArgs& args);        // also "lista"
Status cmd_estado(CliContext& ctx, const CliArgs& args);           // also "comprobar"
Status cmd_descargar(CliContext& ctx, const CliArgs& args);        // also "descarga", "bajar"
Status cmd_subir(CliContext& ctx, const CliArgs& args);            // also "cargar", "carga"
Status cmd_traer_novedades(CliContext& ctx, const CliArgs& args);  // also "novedades"

// Working versions and conflicts (cmd_branches.cpp).
Status cmd_versiones_trabajo(CliContext& ctx, const CliArgs& args);  // also "trabajo"
Status cmd_crear(CliContext& ctx, const CliArgs& args);
Status cmd_cambiar(CliContext& ctx, const CliArgs& args);
Status cmd_eliminar(CliContext& ctx, const CliArgs& args);
Status cmd_conflictos(CliContext& ctx, const CliArgs& args);
Status cmd_resolver(CliContext& ctx, const CliArgs& args);

// Review requests (cmd_reviews.cpp).
Status cmd_solicitar_revision(CliContext& ctx, const CliArgs& args);  // also "revision"
Status cmd_revisiones(CliContext& ctx, const CliArgs& args);
Status cmd_aprobar(CliContext& ctx, const CliArgs& args);
Status cmd_pedir_cambios(CliContext& ctx, const CliArgs& args);
Status cmd_integrar(CliContext& ctx, const CliArgs& args);

// Versions, actions and runs (cmd_versions.cpp).
Status cmd_versiones(CliContext& ctx, const CliArgs& args);
Status cmd_publicar(CliContext& ctx, const CliArgs& args);
Status cmd_acciones(CliContext& ctx, const CliArgs& args);
Status cmd_ejecuciones(CliContext& ctx, const CliArgs& args);

// Launching an action and following it (cmd_actions.cpp).
Status cmd_lanzar(CliContext& ctx, const CliArgs& args);

// Helpers shared by the subcommands (frame.cpp).

// Writes text on standard output (no line feed added). Every subcommand's
// output passes here, outside text included, so control characters are
// replaced on the way (terminal_safe); the program's own texts hold none and
// are written as they are. Line breaks stay, so each piece of outside text is
// put in its one-line form (terminal_field) before it joins a line, and a
// text of several lines in its indented form (terminal_body). The same holds
// for the failure texts the subcommands return.
void cli_print(std::string_view text);

// The text left-aligned and filled with spaces up to `width` characters
// (code points, not bytes); a longer text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);

// Reports an operation outcome: prints the message on success, or turns a
// refusal (with its colliding files, if any) into the failure text.
Status print_conflicts(const OpResult& result);

// Asks a yes/no question on the terminal: one line of standard input; a
// closed or unreadable input is a no.
bool ask_confirmation(std::string_view question);

}  // namespace nimbrel
