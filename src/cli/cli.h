#pragma once

namespace nimbrel {

// Runs the command-line interface for the program's own argv and returns the
// process exit code.
int cli_main(int argc, char** argv);

}  // namespace nimbrel
