#pragma once
// Where an outside program's file is, looked up the way a shell would but
// never in the folder the program happens to run in, and the environment the
// programs we start get.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel {

// The file to execute: `program` itself when it holds a slash, else the first
// executable file of that name in a folder of program_search_path(), where
// the programs we start look too. An empty or relative entry would name a file
// of whatever folder the caller runs in, such as a project's own folder, so
// those are passed over. Fails with the errno a start would have met (ENOENT,
// or EACCES when only files that may not be executed were found).
Result<std::string, int> find_program_file(const std::string& program);

// The PATH every program we start gets: this process's PATH with only its
// absolute entries, or "/bin:/usr/bin" when none is left (an empty PATH
// names the current folder to some lookups, and an unset one is filled in
// differently by each program).
std::string program_search_path();

// The value a program we start gets for the environment variable `name` when
// ours is `value` (nullopt: unset); nullopt leaves it unset. A variable that
// tells the dynamic loader, the C library or git where to find code or
// settings keeps only its absolute places, and is dropped when none is left:
// an empty or relative place names a file of whatever folder the program runs
// in, and git runs in a project's folder, whose files anyone who can push to
// the project chose. PATH falls back to "/bin:/usr/bin" instead. Every other
// variable passes as it is.
std::optional<std::string> child_variable(std::string_view name, std::optional<std::string_view> value);
// Applies child_variable to this process's own environment, so that whatever
// the program or its libraries start inherits only absolute places, and our
// own lookups (the data folder under HOME) never depend on the folder we run
// in. Call first thing in `main`, before any thread starts.
void keep_environment_places_absolute();
// This process's environment as a program it starts gets it ("NAME=value"
// entries passed through child_variable), and the null-terminated pointers
// into such entries that exec and posix_spawn take.
std::vector<std::string> child_environment();
std::vector<char*> environment_pointers(std::vector<std::string>& env);

// The user's home folder: HOME when it names an absolute place, else the one
// the system's account database gives this user; none when neither does.
std::optional<std::string> home_folder();
// Where every program we start but git starts, whatever folder we were
// started in: the home folder, or "/" when there is none or it cannot be
// entered. A program that needs no project must not run in one: whatever it
// or its libraries read relative to their folder (launchers, settings,
// modules) would come from files anyone who can push to the project chose.
std::string neutral_start_folder();
// Moves this process to neutral_start_folder().
void move_to_neutral_start_folder();
// Starts `program` (a path; a relative one is taken from the folder we run
// in) with `args` (argv[0] first) in neutral_start_folder() and with
// child_environment(), without waiting for it. Fails with the errno the
// start met.
Result<pid_t, int> start_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace nimbrel
