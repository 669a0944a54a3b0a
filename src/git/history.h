#pragma once
// Where a project's git directory lives (the history folder in the data
// directory, outside the project folder), and the small file helpers that
// reading and writing in it needs. Nothing here runs git: the runner asks
// this file where to point git.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nimbrel {

// The whole content of a file; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& p);
// Replaces a file's content; the error is the system's error text.
Status write_whole_file(const std::filesystem::path& p, std::string_view content);
// The same through a temporary file renamed into place, so that a reader
// never sees half of it.
Status write_file_atomically(const std::filesystem::path& p, std::string_view content);

// XDG_DATA_HOME (when absolute), else .local/share in the user's home folder
// (home_folder()), else the temporary directory; then Holvane/Nimbrel. Not
// created here.
std::filesystem::path data_dir();
// The same from the values it reads: XDG_DATA_HOME (null when unset), the
// user's home folder (none when there is none) and TMPDIR.
std::filesystem::path data_dir_from(const char* xdg_data_home, const std::optional<std::string>& home,
                                    const char* tmpdir);
// data_dir()/historial
std::filesystem::path history_root();

// The folder name a project's history directory is known by: the folder's
// last component and an eight-digit hash of its case-folded path.
std::string history_dir_name(const std::string& folder);
// The 32-bit hash of that name (low half of the 64-bit FNV-1a).
std::uint32_t history_hash(std::string_view normalised);

// The project's git directory (it may not exist). Normally history_root()
// joined with history_dir_name(); when that directory is recorded as
// belonging to another folder (two paths that differ only in case), a
// deterministic alternative name is used instead.
std::filesystem::path history_dir(const std::string& folder);
// The history directory when it exists (none otherwise), recorded as
// belonging to `folder` when it names no owner yet (best effort).
// git_command calls it before every run.
std::optional<std::filesystem::path> claim_history_dir(const std::string& folder);

// True when the file system that holds `folder`, or the one that holds its
// history directory (the history root while that does not exist), has no room
// left for git's work: under a megabyte, or no free file entry.
bool no_room_left(const std::string& folder);

// True when the history directory exists, or the folder holds `.git`.
bool has_git_dir(const std::string& folder);
// Creates the directory and its missing parents.
Status ensure_dir(const std::filesystem::path& dir);
// history_dir/MERGE_HEAD when the history directory exists, else folder/.git/MERGE_HEAD.
std::filesystem::path merge_head_path(const std::string& folder);
// True while git's MERGE_HEAD marks a merge in progress.
bool merge_in_progress(const std::string& folder);

}  // namespace nimbrel
