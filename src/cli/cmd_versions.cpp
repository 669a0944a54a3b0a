#include "cli/commands.h"

namespace nimbrel {

Status cmd_versiones(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_publicar(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_acciones(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

Status cmd_ejecuciones(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

}  // namespace nimbrel
