#include <cstdio>

#include "cli/cli.h"

namespace nimbrel {

int cli_main(int, char**) {
    std::fputs("Nimbrel\n", stdout);
    return 0;
}

}  // namespace nimbrel
