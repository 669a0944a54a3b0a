#pragma once
// The window command that links the program into the user's command path.
#include <string>

#include "util/result.h"

namespace nimbrel {

// Puts the link `nimbrel` into .local/bin under the home folder, pointing at
// the running program; answers the text shown to the user. Blocking: touches
// only the file system.
Result<std::string> install_cli();

}  // namespace nimbrel
