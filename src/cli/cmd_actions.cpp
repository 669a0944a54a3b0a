#include "cli/commands.h"

namespace nimbrel {

Status cmd_lanzar(CliContext&, const CliArgs&) { return fail("Error: orden todavía sin hacer."); }

}  // namespace nimbrel
