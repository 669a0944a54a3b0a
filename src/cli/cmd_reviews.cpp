#include "cli/commands.h"

namespace nimbrel {

Status cmd_solicitar_revision(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_revisiones(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_aprobar(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_pedir_cambios(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_integrar(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

}  // namespace nimbrel
