#pragma once
// The status cache: one project's light recomputed from its working copy,
// stored, and announced on the desktop when it turns azul or rojo. The refresh
// cycle and every command that changes a working copy go through it.
#include <chrono>
#include <optional>
#include <string>

#include "git/operations.h"
#include "git/runner.h"
#include "git/status.h"
#include "lib/app_state.h"
#include "lib/store.h"
#include "util/result.h"

namespace nimbrel {

inline constexpr const char* kStatusPendingMessage =
    "Aún se está comprobando el proyecto. Inténtalo en unos segundos.";

// Recomputes one project's status under the git lock of its working copy
// (fetching first when `fetch`), releases the lock, then stores it in the
// status cache. With `notify`, a stored light that changes to azul or rojo
// shows a notification titled with the project's name. A fetch notes whether
// it found the server silent or reached it; without a fetch, a project whose
// last transfer found the server silent stays offline. True when the fetch
// found the server silent. Blocking (runs git): call it on the blocking pool,
// never while holding the git lock.
bool update_project_status(AppState& state, const GitIdentity& identity, const Project& project, bool fetch,
                           bool notify);

// What the last transfer of a project found: the server silent (from now on)
// or answering. When the last one found it silent, and since when.
void note_server_silent(AppState& state, const std::string& project_id);
void note_server_answered(AppState& state, const std::string& project_id);
std::optional<std::chrono::steady_clock::time_point> server_silent_since(AppState& state,
                                                                          const std::string& project_id);
// Notes what an operation's transfers found: silence when the operation
// itself ended on it (its last transfer, a push as well), else what its
// fetches found (`fetches`), also when it went on after a failed one.
void note_operation_transfers(AppState& state, const std::string& project_id, const FetchRecord& fetches,
                              bool ended_on_silence);

// A copy of the cached status of a project, or kStatusPendingMessage.
Result<RepoStatus> cached_status(AppState& state, const std::string& project_id);

// One desktop notification through the desktop seam; nothing without one.
void show_notification(AppState& state, const std::string& title, const std::string& body);

}  // namespace nimbrel
