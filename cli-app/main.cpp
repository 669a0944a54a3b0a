// nimbrel-cli: always runs the command-line interface and exits with its code.
#include "cli/cli.h"
#include "util/program_file.h"

int main(int argc, char** argv) {
    // Before any thread starts: everything started from here on inherits it.
    nimbrel::keep_environment_places_absolute();
    return nimbrel::cli_main(argc, argv);
}
