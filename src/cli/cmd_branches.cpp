#include "cli/commands.h"

namespace nimbrel {

Status cmd_versiones_trabajo(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_crear(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_cambiar(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_eliminar(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_conflictos(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_resolver(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

}  // namespace nimbrel
