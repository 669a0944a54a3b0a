// nimbrel-cli: always runs the command-line interface and exits with its code.
#include "cli/cli.h"

int main(int argc, char** argv) { return nimbrel::cli_main(argc, argv); }
