#pragma once
// The words a user reads for a failed system call.
#include <string>
#include <system_error>

namespace nimbrel {

// Spanish words (lower case, to follow a colon) for a system error number,
// in place of the C library's English text.
std::string os_error_words(int err);
// The same for an error code from the standard library (file system calls);
// a code of another kind keeps its own text.
std::string os_error_words(const std::error_code& ec);

}  // namespace nimbrel
