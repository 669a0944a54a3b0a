/*
 * Answers the window command that installs the command line, and always returns a failure text.
 */
#include "cli/install_cli.h"

namespace nimbrel {

Result<std::string> install_cli() { return fail("Error: orden todavía sin hacer."); }

}  // namespace nimbrel
