#pragma once
// The command-line frame: parsing the command line, answering help, version
// and `abrir` without the store, loading the sign-in for every other word,
// dispatching to the subcommands and recording their activity.
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "git/runner.h"
#include "gitea/client.h"
#include "lib/store.h"
#include "util/result.h"

namespace nimbrel {

// What every subcommand receives: the loaded configuration, the git identity
// and the Gitea client of the stored sign-in, and the user name.
struct CliContext {
    Config config;
    GitIdentity identity;
    GiteaClient gitea;
    std::string username;

    // What a subcommand may tell the activity recording that follows it.
    // Set when the run changed nothing (a proposal only printed, a question
    // answered no): no event is recorded.
    bool nothing_done = false;
    // Set when the run acted on another project than the one the command line
    // resolves to (a review reference): the event names this one. A project
    // without `path` (not configured here) gives an empty working version.
    std::optional<Project> event_project;
};

// The names that take a value; every other dashed name is a flag.
bool is_value_option(const std::string& lowered_name);

CliArgs parse_args(const std::vector<std::string>& words);

// Which program `abrir` starts when APPIMAGE is unset: the desktop program
// `nimbrel` installed beside the running one (the command-line program), or
// the running executable itself (the desktop program).
enum class WindowProgram { Beside, Self };

// The whole interface for one command line (without the program's own name);
// returns the exit code, 0 or 1. Never ends the process.
int run_cli(const std::vector<std::string>& words, WindowProgram window = WindowProgram::Beside);

// Runs one command word (lower-cased) after the sign-in has been loaded.
Status run_subcommand(const std::string& command, CliContext& ctx, const CliArgs& args);

// Queues (and tries to upload) the activity event of a command word that
// records one; other words record nothing.
void record_cli_event(const std::string& command, const CliContext& ctx, const CliArgs& args,
                      const Status& outcome);

}  // namespace nimbrel
