#pragma once
// Bringing a project from the server into a folder: a fresh clone into an
// empty folder, or a relink of a folder that already holds the project's
// files. Either way the history goes to the project's history directory and
// the working copy is sparse from its first checkout.
#include <filesystem>
#include <string>

#include "git/runner.h"
#include "util/result.h"

namespace nimbrel {

// True when the folder exists and holds any entry, or cannot be listed.
bool folder_has_files(const std::filesystem::path& folder);

// Removes a history directory left behind by a removed project unless it
// belongs to this repository (its origin is `clone_url`) and the folder still
// holds its files; anything else would push deletions, or into another
// repository. Nothing to do is success.
Status clone_clear_stale_history(const GitIdentity& id, const std::string& folder, const std::string& clone_url);

// Clones `clone_url` into the new folder `folder` inside `parent` (created
// when missing) and checks out the server's default branch.
Status clone_project(const GitIdentity& id, const std::filesystem::path& parent, const std::string& folder,
                     const std::string& clone_url);

// Re-links a folder that already holds the project's files: the history is
// cloned beside it and the index takes the server's state; no file of the
// folder is touched, so what differs shows as changes not yet uploaded.
Status relink_project(const GitIdentity& id, const std::filesystem::path& parent, const std::string& folder,
                      const std::string& clone_url);

}  // namespace nimbrel
