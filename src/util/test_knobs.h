#pragma once
// Test builds let the environment shorten waits and limits, so that a test of
// a stalled server or a slow poll takes seconds; release builds read none of
// these variables. Every such knob is read through here:
//   NIMBREL_GIT_LOW_SPEED_TIME  git transfers
//   NIMBREL_UPDATE_LOW_SPEED_LIMIT, NIMBREL_UPDATE_LOW_SPEED_TIME  self-update downloads
//   NIMBREL_LOCK_WAIT_MS      wait for a project's lock
//   NIMBREL_RUN_POLL_MS       the command line following a run
//   NIMBREL_WATCH_POLL_MS     the window's run watcher
//   NIMBREL_REFRESH_MINUTE_MS the refresh loop's minute
//   NIMBREL_TRAY_REMAKE_MS    the first wait before a tray item is made again
//   NIMBREL_AUTOMATION, NIMBREL_PAINT_REPORT  window tests and the desktop bench
// The server addresses and the update key are build values (build_config.h).
#include <cstdint>
#include <optional>

namespace nimbrel {

// The variable's text in a test build when it is set and not empty; none
// otherwise and always in release builds.
const char* test_knob(const char* name);

// The variable as a whole number of decimal digits; none when unset, empty,
// not a number, or in a release build.
std::optional<std::uint64_t> test_knob_number(const char* name);

}  // namespace nimbrel
