#pragma once
// Which file is this program: the single-file build it was started from, or
// the executable that runs. A self-update replaces the first, a restart starts
// it again and the command path links to it.
#include <filesystem>
#include <optional>

namespace nimbrel {

// The single-file build named by APPIMAGE, taken only when the running
// executable lies inside APPDIR, the mount that build's runtime sets beside
// it. Both variables pass on to child processes, so a program started from
// another single-file program sees that program's file there. None otherwise.
std::optional<std::filesystem::path> own_app_image();

// The executable of this process (/proc/self/exe); none when unreadable.
std::optional<std::filesystem::path> running_executable();

// own_app_image(), else running_executable().
std::optional<std::filesystem::path> own_program_file();

}  // namespace nimbrel
