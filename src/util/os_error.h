#pragma once
// The words a user reads for a failed system call.
#include <string>

namespace nimbrel {

// Spanish words (lower case, to follow a colon) for a system error number,
// in place of the C library's English text.
std::string os_error_words(int err);

}  // namespace nimbrel
