#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/frame.h"
#include "git/runner.h"

namespace nimbrel {

int cli_main(int argc, char** argv, bool self_is_window) {
    // Ctrl-C in the terminal ends the git run under way along with us.
    pass_interruptions_to_git();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    const int code = run_cli(words, self_is_window ? WindowProgram::Self : WindowProgram::Beside);
    std::fflush(stdout);
    return code;
}

}  // namespace nimbrel
