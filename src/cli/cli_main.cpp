#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/frame.h"

namespace nimbrel {

int cli_main(int argc, char** argv, bool self_is_window) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    const int code = run_cli(words, self_is_window ? WindowProgram::Self : WindowProgram::Beside);
    std::fflush(stdout);
    return code;
}

}  // namespace nimbrel
