#pragma once

namespace nimbrel {

// Runs the command-line interface for the program's own argv and returns the
// process exit code. `abrir` starts the desktop program installed beside this
// one, or with `self_is_window` this very program.
int cli_main(int argc, char** argv, bool self_is_window = false);

}  // namespace nimbrel
