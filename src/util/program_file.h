#pragma once
// Where an outside program's file is, looked up the way a shell would but
// never in the folder the program happens to run in.
#include <string>

#include "util/result.h"

namespace nimbrel {

// The file to execute: `program` itself when it holds a slash, else the first
// executable file of that name in an absolute folder of PATH ("/bin:/usr/bin"
// when PATH is unset or empty). An empty or relative entry would name a file
// of whatever folder the caller runs in, such as a project's own folder, so
// those are passed over. Fails with the errno a start would have met (ENOENT,
// or EACCES when only files that may not be executed were found).
Result<std::string, int> find_program_file(const std::string& program);

}  // namespace nimbrel
