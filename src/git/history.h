#pragma once
// Where a project's git directory lives (the history folder in the data
// directory, outside the project folder), the adoption of an older in-folder
// `.git`, and the sparse working copy with its generated ignore and attribute
// rules.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/runner.h"
#include "util/result.h"

namespace nimbrel {

// The non-cone sparse patterns every working copy keeps.
inline constexpr std::array<std::string_view, 6> sparse_patterns = {
    "/*", "!/.gitea/", "!/.github/", "!.gitignore", "!.gitattributes", "!.gitkeep"};

inline constexpr std::string_view kGeneratedHeader =
    "# Generado por Nimbrel a partir de los archivos del proyecto. No editar.\n";

// The whole content of a file; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& p);
// Replaces a file's content; the error is the system's error text.
Status write_whole_file(const std::filesystem::path& p, std::string_view content);
// The same through a temporary file renamed into place, so that a reader
// never sees half of it.
Status write_file_atomically(const std::filesystem::path& p, std::string_view content);

// XDG_DATA_HOME (when absolute), else HOME/.local/share, else the temporary
// directory; then Holvane/Nimbrel. Not created here.
std::filesystem::path data_dir();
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

// True when the history directory exists, or the folder holds `.git`.
bool has_git_dir(const std::string& folder);
// Creates the directory and its missing parents.
Status ensure_dir(const std::filesystem::path& dir);
// history_dir/MERGE_HEAD when the history directory exists, else folder/.git/MERGE_HEAD.
std::filesystem::path merge_head_path(const std::string& folder);
// True while git's MERGE_HEAD marks a merge in progress.
bool merge_in_progress(const std::string& folder);

// Moves an in-folder `.git` directory into the history directory. Silent.
void adopt_git_dir(const GitIdentity& id, const std::string& folder);
// "sparse-checkout set --no-cone" with the six patterns.
Status git_sparse_set(const GitIdentity& id, const std::string& folder);
// Keeps the sparse patterns and regenerates info/exclude, info/attributes and
// info/nimbrel-head when HEAD moved. The error is git's message or the
// system's error text.
Status apply_sparse_checkout(const GitIdentity& id, const std::string& folder);
// The steps of apply_sparse_checkout, for a caller that learns the HEAD commit
// some other way. Each expects the history directory to exist (the first
// does nothing otherwise).
Status keep_sparse_patterns(const GitIdentity& id, const std::string& folder);
// True when the generated rules were made from commit `head`.
bool rules_current(const std::string& folder, const std::string& head);
// Regenerates the rules from the commit at HEAD (whose id is `head`). When
// `changed` is given it tells whether info/exclude or info/attributes now
// read differently, that is whether git's view of the copy may have changed.
Status regenerate_rules(const GitIdentity& id, const std::string& folder, const std::string& head,
                        bool* changed = nullptr);

// A directory name as it stands in a rule: "*", "?", "[" and "\\" escaped so
// that it matches only itself; a control character, which no line of rules
// can hold, becomes "?" (any one character).
std::string literal_dir(std::string_view dir);
// Rewrites a pattern of the ignore or attributes file of directory `dir` so
// that it means the same from the repository root; the directory is taken
// literally.
std::string rebase_pattern(std::string_view dir, std::string_view pattern);
// One line of a `.gitignore` in `dir` (empty for the top), as written to
// info/exclude; the line has its trailing carriage returns removed already.
std::string rebase_ignore_line(std::string_view dir, std::string_view line);
// One trimmed line of a `.gitattributes` in `dir`, as written to
// info/attributes (the pattern quoted when the directory holds a blank);
// none when the line is dropped.
std::optional<std::string> rebase_attributes_line(std::string_view dir, std::string_view line);

}  // namespace nimbrel
