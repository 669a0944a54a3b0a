#pragma once
// The record the window's "about" view shows, built from constants fixed at
// build time.
#include <cstdint>
#include <string_view>

#include "util/json.h"

namespace nimbrel {

// The build's short revision and its build time text (seconds since the epoch).
const char* build_commit_text();
const char* build_time_text();

// The build time in seconds: exactly ten decimal digits, else 0.
std::int64_t build_time_seconds(std::string_view text);

// {"version", "commit", "built", "os"}.
Json app_info_json(std::string_view commit, std::string_view built_text);

}  // namespace nimbrel
