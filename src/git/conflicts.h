#pragma once
// Looking at colliding files side by side, and settling them file by file.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/op_result.h"
#include "git/runner.h"
#include "git/status.h"
#include "util/json.h"

namespace nimbrel {

// The settling was about to change more than the colliding files; the merge
// was undone.
inline constexpr const char* kUnexpectedChangeMessage =
    "Al juntar se iban a cambiar archivos que no chocaban. No se ha cambiado nada.";

// A side larger than this is not shown as text.
inline constexpr std::size_t kMaxPreviewBytes = 307200;

// What the user's work is merged with.
struct MergeTarget {
    std::string reference;  // "@{u}" or "origin/<default>"
    std::string kind;       // "server" or "base"
};

// One side of a file. No text: the file does not exist at that revision.
struct FileSide {
    std::optional<std::string> text;
    bool binary = false;  // exists but cannot be shown as text (text is then empty)
};

struct ConflictFile {
    std::string path;
    std::optional<std::string> mine;
    std::optional<std::string> theirs;
    std::optional<std::string> base;
    bool binary = false;
};

struct ConflictPreview {
    std::string kind;
    std::string branch;
    std::string default_branch;
    std::vector<ConflictFile> files;
};

// Keys path, mine, theirs, base, binary.
Json to_json(const ConflictFile& file);
// Keys kind, branch, defaultBranch, files.
Json to_json(const ConflictPreview& preview);

// Clears a leftover merge, fetches, and commits uncommitted changes so that
// the user's side is HEAD. Returns the status computed afterwards.
GitResult<RepoStatus> prepare_merge(const GitIdentity& id, const std::string& folder);
// The server's copy of the branch first, then the default branch; none when
// there is nothing to merge.
std::optional<MergeTarget> conflict_target(const RepoStatus& status);
// The file at `revision` ("HEAD", a reference or a commit id).
FileSide show_file_at(const GitIdentity& id, const std::string& folder,
                      const std::string& revision, const std::string& path);

// Leaves the project folder unchanged after prepare_merge.
GitResult<ConflictPreview> git_conflict_preview(const GitIdentity& id, const std::string& folder);
// `choices`: path as git lists it -> "theirs", or anything else for the user's side.
// Each colliding file is settled by its index stage; before the commit the
// index must differ from what the merge made only in those files, else the
// merge is undone and kUnexpectedChangeMessage returned.
GitResult<OpResult> git_resolve_conflicts(const GitIdentity& id, const std::string& folder,
                                          const std::map<std::string, std::string>& choices);

}  // namespace nimbrel
