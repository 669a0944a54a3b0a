#pragma once
// The sparse working copy: the patterns that keep the server's control files
// out of the project folder, the ignore and attribute rules generated into the
// history directory from the project's own files, and the adoption of an older
// in-folder `.git` (which turns the sparse patterns on).
#include <array>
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
