#pragma once
// Where an outside program's file is, looked up the way a shell would but
// never in the folder the program happens to run in.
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

// The absolute entries of the PATH value `path`, in their order. Empty,
// "." and other relative entries are dropped: a program started by name by
// one we start (a filter, a hook's shell, a signing or transport helper)
// would otherwise be looked up in whatever folder that one runs in, such as
// a project's own folder. Empty when no absolute entry is left.
std::string absolute_path_entries(std::string_view path);
// The PATH every program we start gets: this process's PATH with only its
// absolute entries, or "/bin:/usr/bin" when none is left (an empty PATH
// names the current folder to some lookups, and an unset one is filled in
// differently by each program).
std::string program_search_path();
// Puts program_search_path() in this process's own environment, so that
// whatever the program or its libraries start inherits it. Call first thing
// in `main`, before any thread starts.
void keep_program_search_path_absolute();
// This process's environment as a program it starts gets it ("NAME=value"
// entries, PATH from program_search_path), and the null-terminated pointers
// into such entries that exec and posix_spawn take.
std::vector<std::string> child_environment();
std::vector<char*> environment_pointers(std::vector<std::string>& env);

}  // namespace nimbrel
