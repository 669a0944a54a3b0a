#pragma once
// The window command that links the program into the user's command path.
#include <string>

#include "util/result.h"

namespace nimbrel {

// Puts the link `nimbrel` into .local/bin under the home folder, pointing at
// the single-file build this program runs from, else the running executable
// (see util/own_image.h); answers the text
// shown to the user. Blocking: touches only the file system. An existing
// `nimbrel` is replaced in one rename, so it survives any failure.
Result<std::string> install_cli();

}  // namespace nimbrel
