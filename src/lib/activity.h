#pragma once
// Activity events: what the users do, queued in the store's
// `eventos_pendientes` table and later uploaded to the central console.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "git/op_result.h"
#include "util/json.h"
#include "util/result.h"
#include "util/runtime.h"

namespace nimbrel {

struct AppState;
class HttpClient;

struct ActivityEvent {
    std::string id;            // "{nanoseconds}-{pid}-{counter}"
    std::int64_t fecha = 0;    // whole seconds since the Unix epoch
    std::string tipo;
    bool ok = true;
    std::string proyecto;
    std::string versionTrabajo;
    std::string usuario;
    std::string mensaje;
    std::string error;
    Json detalle;              // null, or an object whose keys are kept sorted
};

// The JSON object with the keys in their fixed order, and its compact text.
Json to_json(const ActivityEvent& event);
std::string event_json(const ActivityEvent& event);

// Builders: each takes the event by value and returns it changed.
ActivityEvent new_event(std::string tipo);
ActivityEvent event_with_project(ActivityEvent event, std::string project_id);
ActivityEvent event_with_branch(ActivityEvent event, std::string branch);
ActivityEvent event_with_message(ActivityEvent event, std::string_view message);  // trimmed
ActivityEvent event_with_detail(ActivityEvent event, const Json& detail);          // keys sorted
ActivityEvent event_with_error(ActivityEvent event, std::string error);           // ok = false

// `new_event` for a project, with `versionTrabajo` from the cached status:
// "principal" on the default branch, else the branch, else empty.
ActivityEvent new_project_event(AppState& state, std::string tipo, std::string project_id);

// Desktop program: sets `usuario` from the stored server, queues the event and
// starts one upload on the runtime without waiting for it.
void record_event(AppState& state, ActivityEvent event);
void submit_event(AppState& state, const std::string& username, ActivityEvent event);

// Records `event` with the outcome of a project operation: a failure text, or
// an OpResult. An operation stopped on colliding changes first records a
// "conflicto" event for the same project and working version, whose detail
// holds `context` ("al subir", or empty) and the number of colliding files.
void record_outcome(AppState& state, ActivityEvent event, const Result<OpResult>& outcome,
                    std::string_view context);

// Command-line interface: adds "consola": true to `detalle`, queues the event
// for `username`, then uploads the queue synchronously (call it from a thread
// that is not a runtime worker).
void record_event(const std::filesystem::path& store, const HttpClient& http, const std::string& username,
                  ActivityEvent event);

// Sets `usuario`, appends the event to the queue and keeps the newest 5000.
// Failures go to stderr ("No se pudo apuntar la actividad: {}"), never to the caller.
void queue_event(const std::filesystem::path& store, const std::string& username, ActivityEvent event);

inline constexpr std::size_t kQueueLimit = 5000;

// Oldest first (by `creado`, then insertion); failures give an empty list.
std::vector<std::pair<std::string, std::string>> pending_events(const std::filesystem::path& store,
                                                                std::size_t limit);
Status delete_events(const std::filesystem::path& store, const std::vector<std::string>& ids);

// One upload of the queue to the console (blocking HTTP; run it off the
// runtime's workers). Silent without the console token setting.
void upload_events(const std::filesystem::path& store, const HttpClient& http);
// The same on the blocking pool, for tasks.
Task<void> upload_events_async(std::filesystem::path store, std::shared_ptr<HttpClient> http);
// Starts one upload with AppState's store and client; nobody waits for it.
void upload_events_task(AppState& state);

}  // namespace nimbrel
