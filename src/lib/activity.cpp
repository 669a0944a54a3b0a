/*
 * Builds activity events, keeps them in the store's eventos_pendientes table and uploads them to
 * the console. An event starts with new_event, which gives it a unique id and a time in seconds,
 * and the event_with_* helpers then fill it, taking and returning it by value. queue_event writes
 * the event as JSON and trims the table. pending_events and delete_events back StoreQueue, which
 * upload_queue drains. record_event and submit_event queue an event and then start an upload,
 * either spawned on the runtime or run in the caller's thread for the console overload.
 */
#include "lib/activity.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>

#include "central/console.h"
#include "lib/app_state.h"
#include "lib/project_views.h"
#include "lib/session.h"
#include "lib/store.h"
#include "util/build_config.h"
#include "util/http.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// A process-wide sequence that forms the last part of each id, so two events made in the same
// nanosecond by one process still get different ids.
std::atomic<std::uint64_t> event_counter{0};

// Nanoseconds since the epoch; 0 when the clock stands before it.
std::int64_t now_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// Integer division truncates, so 1700000000999999999 ns gives 1700000000.
std::int64_t now_seconds() { return now_nanos() / 1000000000; }

// The same object with its keys (at every depth) in ascending byte order: the
// plain JSON type keeps its objects sorted, and converting back keeps that order.
Json sorted_keys(const Json& value) {
    // Scalars need no reordering and are returned unchanged.
    if (!value.is_object() && !value.is_array()) return value;
    // Parsing without exceptions yields a discarded value on failure, and in that case the
    // original value is kept.
    auto plain = nlohmann::json::parse(json_dump(value), nullptr, false);
    return plain.is_discarded() ? value : Json(plain);
}

// The queue as the console upload sees it.
class StoreQueue : public EventQueue {
public:
    explicit StoreQueue(fs::path store) : store_(std::move(store)) {}
    // The token is read from the settings on every call, so a change made after the queue is built
    // is still seen.
    std::optional<std::string> console_token() override { return get_setting(store_, kConsoleTokenSetting); }
    std::vector<QueuedEvent> oldest(std::size_t limit) override {
        std::vector<QueuedEvent> out;
        for (auto& [id, datos] : pending_events(store_, limit)) out.push_back({std::move(id), std::move(datos)});
        return out;
    }
    Status remove(const std::vector<std::string>& ids) override { return delete_events(store_, ids); }

private:
    fs::path store_;
};

}  // namespace

// Each field is written under its own name; detalle is written as held, which is null unless a
// detail was set.
Json to_json(const ActivityEvent& e) {
    Json j = Json::object();
    j["id"] = e.id;
    j["fecha"] = e.fecha;
    j["tipo"] = e.tipo;
    j["ok"] = e.ok;
    j["proyecto"] = e.proyecto;
    j["versionTrabajo"] = e.versionTrabajo;
    j["usuario"] = e.usuario;
    j["mensaje"] = e.mensaje;
    j["error"] = e.error;
    j["detalle"] = e.detalle;
    return j;
}

std::string event_json(const ActivityEvent& event) { return json_dump(to_json(event)); }

ActivityEvent new_event(std::string tipo) {
    const std::int64_t nanos = now_nanos();
    const std::uint64_t n = event_counter.fetch_add(1);
    ActivityEvent e;
    // For example, nanos 1700000000123456789, pid 4321 and counter 0 give
    // "1700000000123456789-4321-0".
    e.id = std::to_string(nanos) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    e.fecha = nanos / 1000000000;
    e.tipo = std::move(tipo);
    e.detalle = nullptr;
    return e;
}

ActivityEvent event_with_project(ActivityEvent event, std::string project_id) {
    event.proyecto = std::move(project_id);
    return event;
}

ActivityEvent event_with_branch(ActivityEvent event, std::string branch) {
    event.versionTrabajo = std::move(branch);
    return event;
}

ActivityEvent event_with_message(ActivityEvent event, std::string_view message) {
    event.mensaje = trim(message);
    return event;
}

ActivityEvent event_with_detail(ActivityEvent event, const Json& detail) {
    event.detalle = sorted_keys(detail);
    return event;
}

ActivityEvent event_with_error(ActivityEvent event, std::string error) {
    event.ok = false;
    event.error = std::move(error);
    return event;
}

// The branch comes from status_cache under status_lock: "principal" when the project is on its
// default branch, and empty when the project is not cached.
ActivityEvent new_project_event(AppState& state, std::string tipo, std::string project_id) {
    std::string branch;
    {
        std::lock_guard lock(state.status_lock);
        auto it = state.status_cache.find(project_id);
        if (it != state.status_cache.end()) branch = it->second.on_default ? "principal" : it->second.branch;
    }
    return event_with_branch(event_with_project(new_event(std::move(tipo)), std::move(project_id)),
                             std::move(branch));
}

// Failures are printed to stderr and not returned. INSERT OR IGNORE means a repeated id keeps the
// row already stored.
void queue_event(const fs::path& store, const std::string& username, ActivityEvent event) {
    event.usuario = username;
    const std::string datos = event_json(event);
    auto report = [](const std::string& text) { std::cerr << "No se pudo apuntar la actividad: " << text << "\n"; };
    auto conn = open_connection(store);
    if (!conn.ok()) return report(conn.error());
    const std::int64_t creado = now_seconds();
    if (auto r = conn->exec("INSERT OR IGNORE INTO eventos_pendientes (id, datos, creado) VALUES (?1, ?2, ?3)",
                            {event.id, datos, creado});
        !r.ok())
        return report(r.error());
    // Keeps only the newest kQueueLimit rows by creado, so the oldest events are dropped once the
    // queue is full.
    if (auto r = conn->exec("DELETE FROM eventos_pendientes WHERE id NOT IN "
                            "(SELECT id FROM eventos_pendientes ORDER BY creado DESC LIMIT " +
                            std::to_string(kQueueLimit) + ")");
        !r.ok())
        return report(r.error());
}

// Returns the oldest events first, with rowid breaking ties within the same second. A store
// failure gives an empty list, and rows with a NULL column are skipped.
std::vector<std::pair<std::string, std::string>> pending_events(const fs::path& store, std::size_t limit) {
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = open_connection(store);
    if (!conn.ok()) return out;
    auto rows = conn->query("SELECT id, datos FROM eventos_pendientes ORDER BY creado, rowid LIMIT ?1",
                            {static_cast<std::int64_t>(limit)});
    if (!rows.ok()) return out;
    for (auto& row : *rows) {
        if (row.size() != 2 || !row[0] || !row[1]) continue;
        out.emplace_back(std::move(*row[0]), std::move(*row[1]));
    }
    return out;
}

// An empty list succeeds without opening the store. Otherwise one placeholder is added per id, so
// three ids give "IN (?,?,?)".
Status delete_events(const fs::path& store, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    auto conn = open_connection(store);
    if (!conn.ok()) return conn.failure();
    std::string sql = "DELETE FROM eventos_pendientes WHERE id IN (";
    std::vector<StoreConnection::Param> params;
    params.reserve(ids.size());
    for (const auto& id : ids) {
        sql += params.empty() ? "?" : ",?";
        params.emplace_back(id);
    }
    sql += ")";
    return conn->exec(sql, params);
}

// Runs the upload in the calling thread and blocks until it ends.
void upload_events(const fs::path& store, const HttpClient& http) {
    StoreQueue queue(store);
    upload_queue(queue, http, console_base_url());
}

Task<void> upload_events_async(fs::path store, std::shared_ptr<HttpClient> http) {
    // Without an HTTP client nothing is uploaded, and the event stays queued.
    if (!http) co_return;
    // The job is a named local: GCC 12 destroys a temporary closure with
    // non-trivial captures twice when it appears inside a co_await expression.
    auto job = [store = std::move(store), http = std::move(http)] { upload_events(store, *http); };
    co_await run_blocking(std::move(job));
}

void upload_events_task(AppState& state) {
    // The task is spawned and not awaited, so the caller returns before the upload runs.
    Runtime::instance().spawn(upload_events_async(state.store_path, state.http));
}

void submit_event(AppState& state, const std::string& username, ActivityEvent event) {
    queue_event(state.store_path, username, std::move(event));
    upload_events_task(state);
}

void record_event(AppState& state, ActivityEvent event) {
    const std::string username = current_username(state);
    submit_event(state, username, std::move(event));
}

// A failed operation records the event with the failure text. A successful one records the event
// unchanged. Otherwise, when there are conflicts, a separate "conflicto" event is recorded first,
// with the same project and branch and a detail holding the context ("al") and the file count
// ("archivos"); the original event is then recorded with the outcome's message as its error.
void record_outcome(AppState& state, ActivityEvent event, const Result<OpResult>& outcome,
                    std::string_view context) {
    if (!outcome.ok()) return record_event(state, event_with_error(std::move(event), outcome.error()));
    if (outcome->ok) return record_event(state, std::move(event));
    if (!outcome->conflicts.empty()) {
        ActivityEvent collision = event_with_branch(event_with_project(new_event("conflicto"), event.proyecto),
                                                    event.versionTrabajo);
        Json detail = Json::object();
        detail["al"] = std::string(context);
        detail["archivos"] = outcome->conflicts.size();
        record_event(state, event_with_detail(std::move(collision), detail));
    }
    record_event(state, event_with_error(std::move(event), outcome->message));
}

// An object detalle is kept and anything else is replaced by an empty object, and "consola" is
// then set to true. The upload runs in the calling thread.
void record_event(const fs::path& store, const HttpClient& http, const std::string& username,
                  ActivityEvent event) {
    Json detail = event.detalle.is_object() ? event.detalle : Json::object();
    detail["consola"] = true;
    queue_event(store, username, event_with_detail(std::move(event), detail));
    upload_events(store, http);
}

}  // namespace nimbrel
