#pragma once
// The window command that links the program into the user's command path.
#include <string>

#include "util/result.h"

namespace nimbrel {

// Puts the link `nimbrel` into .local/bin under the home folder, pointing at
// the program named by APPIMAGE, else the running program; answers the text
// shown to the user. Blocking: touches only the file system. An existing
// `nimbrel` is replaced in one rename, so it survives any failure.
Result<std::string> install_cli();

}  // namespace nimbrel
