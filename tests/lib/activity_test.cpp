/*
 * Tests the activity events: building their JSON, queuing them in the store's eventos_pendientes
 * table, reading and deleting them, and how record_outcome turns results into queued rows. For the
 * concurrency test the test binary reruns itself. The kWriterChild initializer sees the writer
 * variables and only queues events, then exits before any test runs. count_rows reads the table
 * directly through SQLite to check what the queue functions keep.
 */
#include "lib/activity.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <map>
#include <set>
#include <thread>

#include "lib/app_state.h"
#include "lib/store.h"
#include "support/temp_env.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::TempEnv;

// When started as a queue writer by QueueKeepsEveryEventOfTwoConcurrentProcesses,
// the process records its events and leaves before any test runs.
const bool kWriterChild = [] {
    // Runs during static initialization, before main, so a child started with these variables
    // never reaches the test runner.
    const char* store = std::getenv("NIMBREL_QUEUE_WRITER_STORE");
    const char* count = std::getenv("NIMBREL_QUEUE_WRITER_COUNT");
    if (!store || !count) return false;
    for (int i = 0, n = std::atoi(count); i < n; ++i) {
        queue_event(store, "escritor", new_event("subir"));
    }
    // _Exit leaves at once, skipping gtest and static destructors, so only the queued rows remain.
    std::_Exit(0);
}();

// Answers -1 if the file cannot be opened or the query fails. where is appended verbatim to the
// SQL.
std::int64_t count_rows(const fs::path& db, const std::string& where = "") {
    sqlite3* h = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT COUNT(*) FROM eventos_pendientes " + where;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    // Called even when open failed, since sqlite3_open may still return a handle. Closing a null
    // handle is a no-op.
    sqlite3_close(h);
    return n;
}

TEST(ActivityEvent, NewEventJsonHasFixedKeysAndDefaults) {
    TempEnv env;
    ActivityEvent e = new_event("app_abierta");
    const std::string text = event_json(e);
    const std::string expected_tail =
        ",\"tipo\":\"app_abierta\",\"ok\":true,\"proyecto\":\"\",\"versionTrabajo\":\"\",\"usuario\":\"\","
        "\"mensaje\":\"\",\"error\":\"\",\"detalle\":null}";
    // rfind with position 0 equal to 0 means the JSON starts with the id and fecha. The fixed keys
    // and their defaults then close it.
    EXPECT_EQ(text.rfind("{\"id\":\"" + e.id + "\",\"fecha\":" + std::to_string(e.fecha), 0), 0u) << text;
    EXPECT_TRUE(text.size() > expected_tail.size() &&
                text.compare(text.size() - expected_tail.size(), expected_tail.size(), expected_tail) == 0)
        << text;

    std::smatch m;
    // The id is three dash-separated numbers. The middle is the process id, and the first divided
    // by 1000000000 equals fecha.
    ASSERT_TRUE(std::regex_match(e.id, m, std::regex(R"((\d+)-(\d+)-(\d+))"))) << e.id;
    EXPECT_EQ(m[2].str(), std::to_string(getpid()));
    EXPECT_EQ(std::stoll(m[1].str()) / 1000000000, e.fecha);

    // Created back to back, the counter keeps them apart.
    ActivityEvent a = new_event("x"), b = new_event("x");
    EXPECT_NE(a.id, b.id);
    // The last part is a counter: two events made back to back differ by exactly 1.
    EXPECT_EQ(std::stoull(b.id.substr(b.id.rfind('-') + 1)), std::stoull(a.id.substr(a.id.rfind('-') + 1)) + 1);
}

TEST(ActivityEvent, BuildersTrimMessageSortDetailAndMarkErrors) {
    TempEnv env;
    ActivityEvent e = new_event("subir");
    // Only the outer whitespace is trimmed. The double space inside the message is kept.
    e = event_with_message(std::move(e), "  \n Cambios  del día\t\n");
    e = event_with_detail(std::move(e), Json{{"zeta", 1}, {"al", "al subir"}, {"Mayus", true}, {"archivos", 2}});
    e = event_with_error(event_with_branch(event_with_project(std::move(e), "o/r"), "principal"), "falló");
    EXPECT_EQ(e.mensaje, "Cambios  del día");
    Json j = to_json(e);
    // The detail keys come out in byte order: "Mayus" precedes "al" because 'M' sorts before 'a'.
    EXPECT_EQ(json_dump(j["detalle"]), R"({"Mayus":true,"al":"al subir","archivos":2,"zeta":1})");
    EXPECT_FALSE(j["ok"].get<bool>());
    EXPECT_EQ(j["error"], "falló");
    EXPECT_EQ(j["proyecto"], "o/r");
    EXPECT_EQ(j["versionTrabajo"], "principal");
}

TEST(ActivityQueue, QueuedEventsComeBackOldestFirstAndDuplicatesAreDropped) {
    TempEnv env;
    const fs::path db = store_path();
    ActivityEvent first = new_event("uno");
    queue_event(db, "ana", first);
    // Duplicates are judged by id alone, so the second user is ignored and the stored row keeps
    // "ana".
    queue_event(db, "luis", first);  // the same id again: dropped
    ActivityEvent second = event_with_message(new_event("dos"), "hola");
    queue_event(db, "ana", second);

    auto rows = pending_events(db, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, first.id);
    // The queued JSON records the user given to queue_event, so the expected text is rebuilt with
    // it.
    first.usuario = "ana";
    EXPECT_EQ(rows[0].second, event_json(first));
    EXPECT_EQ(rows[1].first, second.id);
    EXPECT_EQ(pending_events(db, 1).size(), 1u);

    ASSERT_TRUE(delete_events(db, {first.id}).ok());
    rows = pending_events(db, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, second.id);
    // Deleting an empty list of ids succeeds and changes nothing.
    EXPECT_TRUE(delete_events(db, {}).ok());
}

TEST(ActivityQueue, KeepsTheNewestFiveThousand) {
    TempEnv env;
    const fs::path db = store_path();
    ASSERT_TRUE(save_config(db, Config{}).ok());
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        // One transaction, so the 5000 inserts commit together. Their creado values run from 1000
        // to 5999, making viejo-0 the oldest.
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 5000; ++i) {
            std::string sql = "INSERT INTO eventos_pendientes (id, datos, creado) VALUES ('viejo-" +
                              std::to_string(i) + "', '{}', " + std::to_string(1000 + i) + ")";
            sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    ActivityEvent e = new_event("subir");
    // One more event makes 5001 rows. The queue trims back to 5000 by dropping the oldest,
    // viejo-0, while viejo-1 and the new event stay.
    queue_event(db, "ana", e);
    EXPECT_EQ(count_rows(db), 5000);
    EXPECT_EQ(count_rows(db, "WHERE id = 'viejo-0'"), 0);
    EXPECT_EQ(count_rows(db, "WHERE id = 'viejo-1'"), 1);
    EXPECT_EQ(count_rows(db, "WHERE id = '" + e.id + "'"), 1);
}

TEST(ActivityQueue, UnwritableStoreIsReportedAndNothingBreaks) {
    TempEnv env;
    // A folder where the store's file should be.
    fs::create_directories(env.root() / "db-carpeta");
    testing::internal::CaptureStderr();
    queue_event(env.root() / "db-carpeta", "ana", new_event("subir"));
    std::string err = testing::internal::GetCapturedStderr();
    // queue_event reports the failure on stderr instead of failing the caller. Reading then yields
    // nothing and deleting reports an error.
    EXPECT_EQ(err.rfind("No se pudo apuntar la actividad: ", 0), 0u) << err;
    EXPECT_TRUE(pending_events(env.root() / "db-carpeta", 10).empty());
    EXPECT_FALSE(delete_events(env.root() / "db-carpeta", {"x"}).ok());
}

TEST(ActivityQueue, QueueKeepsEveryEventOfTwoConcurrentProcesses) {
    TempEnv env;
    const fs::path db = store_path();
    ASSERT_TRUE(save_config(db, Config{}).ok());
    // The test binary is run again as the writer child. Reading /proc/self/exe ties this test to
    // Linux.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::map<std::string, std::string> child_env = {{"NIMBREL_QUEUE_WRITER_STORE", db.string()},
                                                          {"NIMBREL_QUEUE_WRITER_COUNT", "80"}};
    test::ProcessResult results[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
        // Each thread blocks in its own run_process, so both children write at the same time. i is
        // captured by value so each thread fills its own slot.
        writers[i] = std::thread([&, i] { results[i] = test::run_process({self}, "", child_env); });
    }
    for (auto& w : writers) w.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");  // no "No se pudo apuntar la actividad"
    }
    auto rows = pending_events(db, 1000);
    // 2 processes × 80 events each = 160 rows. The set confirms all 160 ids are distinct across
    // the two processes.
    EXPECT_EQ(rows.size(), 160u);
    std::set<std::string> ids;
    for (const auto& [id, datos] : rows) ids.insert(id);
    EXPECT_EQ(ids.size(), 160u);
}

TEST(ActivityOutcome, EachOutcomeIsRecordedAndCollisionsComeFirst) {
    TempEnv env;
    const fs::path db = store_path();
    Config config;
    config.server = Server{"https://git.example", "ana", "Ana", ""};
    // No HTTP client is given. The server's login "ana" is the usuario expected on every queued
    // row.
    AppState state(db, nullptr, config);
    OpResult conflicts = OpResult::refusal("Hay cambios que chocan.");
    conflicts.conflicts = {"a.txt", "b/c.txt"};
    struct Case {
        Result<OpResult> outcome;
        std::vector<std::string> rows;  // tipo:ok:error:detalle of each queued row
    };
    // A conflict refusal queues two rows, the conflicto row first. Its detalle holds the context
    // "al subir" and archivos 2, the number of files in conflict.
    const std::vector<Case> cases = {
        {OpResult::success("Hecho."), {"subir:true::null"}},
        {fail("Sin conexión con el servidor."), {"subir:false:Sin conexión con el servidor.:null"}},
        {OpResult::refusal("No hay nada que subir."), {"subir:false:No hay nada que subir.:null"}},
        {conflicts,
         {R"(conflicto:true::{"al":"al subir","archivos":2})", "subir:false:Hay cambios que chocan.:null"}},
    };
    for (const auto& c : cases) {
        record_outcome(state, event_with_branch(event_with_project(new_event("subir"), "o/r"), "mi-mejora"),
                       c.outcome, "al subir");
        std::vector<std::string> got;
        std::vector<std::string> ids;
        // pending_events returns oldest first, so the order here is the order record_outcome
        // queued them.
        for (const auto& [id, datos] : pending_events(db, 10)) {
            const Json j = Json::parse(datos);
            EXPECT_EQ(j["proyecto"], "o/r");
            EXPECT_EQ(j["versionTrabajo"], "mi-mejora");
            EXPECT_EQ(j["usuario"], "ana");
            got.push_back(j["tipo"].get<std::string>() + ":" + (j["ok"].get<bool>() ? "true" : "false") + ":" +
                          j["error"].get<std::string>() + ":" + json_dump(j["detalle"]));
            ids.push_back(id);
        }
        EXPECT_EQ(got, c.rows);
        // The rows are deleted after each case, so the next case sees only its own.
        ASSERT_TRUE(delete_events(db, ids).ok());
    }
}

}  // namespace
}  // namespace nimbrel
