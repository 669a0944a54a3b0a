/*
 * Drives upload_events and record_event against a local ConsoleServer that answers with the listed
 * statuses and records each request it receives. The fixture points the console address at that
 * server through the environment, stores a token, and queues events straight into the pending
 * table with raw SQL. Each test then compares the requests that were sent and the events left
 * queued. Together the tests pin batches of 200, at most 20 batches per upload, stopping at a
 * rejection with one stderr line, silence when the console is unreachable, and the JSON body
 * shape.
 */
#include "central/console.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/activity.h"
#include "lib/app_state.h"
#include "lib/store.h"
#include "support/console_server.h"
#include "support/temp_env.h"
#include "util/build_config.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::ConsoleRequest;
using test::ConsoleServer;
using test::TempEnv;

// Runs SQL on the store file through a separate connection, outside the store's API; a failed
// ASSERT returns only from this helper.
void raw_exec(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// A private data directory whose store holds a console token, an HTTP client,
// and the console address pointed at `console_url`.
class ConsoleUpload : public testing::Test {
protected:
    void point_at(const std::string& console_url, bool with_token = true) {
        // The final argument 1 overwrites any earlier value, so each case of a loop can repoint
        // the address.
        setenv("NIMBREL_CONSOLE_URL", console_url.c_str(), 1);
        ASSERT_TRUE(save_config(db, Config{}).ok());
        if (with_token) raw_exec(db, "INSERT INTO ajustes (clave, valor) VALUES ('consola_token', 'tok-123')");
    }
    // Unsetting the variable keeps the address from leaking into later tests in the same process.
    void TearDown() override { unsetenv("NIMBREL_CONSOLE_URL"); }

    // Queues `n` events in one transaction, oldest first; returns their JSON texts.
    std::vector<std::string> queue_many(int n) {
        std::vector<std::string> texts;
        std::string sql = "BEGIN;";
        for (int i = 0; i < n; ++i) {
            ActivityEvent e = event_with_message(new_event("subir"), "evento " + std::to_string(i));
            texts.push_back(event_json(e));
            // All inserts share one transaction, and creado grows from 1000 so the rows keep a
            // fixed oldest-first order that matches texts.
            sql += "INSERT INTO eventos_pendientes (id, datos, creado) VALUES ('" + e.id + "', '" + texts.back() +
                   "', " + std::to_string(1000 + i) + ");";
        }
        sql += "COMMIT;";
        raw_exec(db, sql);
        return texts;
    }

    // Builds the expected body for texts[from, to): a JSON array of the queued texts joined by
    // commas, with no spaces.
    static std::string joined(const std::vector<std::string>& texts, std::size_t from, std::size_t to) {
        std::string body = "[";
        for (std::size_t i = from; i < to; ++i) body += (i == from ? "" : ",") + texts[i];
        return body + "]";
    }

    TempEnv env;
    fs::path db = store_path();
    std::shared_ptr<HttpClient> http = new_http_client().value();
};

TEST_F(ConsoleUpload, SendsOldestFirstInBatchesWithExactHeadersAndBody) {
    ConsoleServer console({200});
    point_at(console.base_url());
    auto texts = queue_many(450);
    testing::internal::CaptureStderr();
    upload_events(db, *http);
    // A fully accepted upload writes nothing to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto requests = console.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The 450 events split into batches of 200, 200 and 50.
    const std::size_t bounds[4] = {0, 200, 400, 450};
    for (std::size_t i = 0; i < 3; ++i) {
        const ConsoleRequest& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/v1/eventos");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Nimbrel/" + std::string(kAppVersion));
        EXPECT_EQ(r.body, joined(texts, bounds[i], bounds[i + 1])) << "batch " << i;
    }
    // Accepted batches leave the queue.
    EXPECT_TRUE(pending_events(db, 10).empty());
}

TEST_F(ConsoleUpload, TwentyBatchesAtMostPerUpload) {
    ConsoleServer console({204});  // an empty 2xx answer counts as accepted
    point_at(console.base_url());
    auto texts = queue_many(4500);
    upload_events(db, *http);
    // 4500 events would need 23 batches of 200, but one upload stops after 20 (4000 events),
    // leaving 500 with texts[4000] first.
    EXPECT_EQ(console.requests().size(), 20u);
    auto left = pending_events(db, 5000);
    ASSERT_EQ(left.size(), 500u);
    EXPECT_EQ(left.front().second, texts[4000]);
}

TEST_F(ConsoleUpload, RejectionKeepsTheBatchAndStops) {
    struct Case {
        std::vector<int> statuses;
        std::string line;
        std::size_t requests;
        std::size_t left;
    };
    // Each case lists the statuses the server answers, the exact stderr line, the number of
    // requests made and the events left; 599 has no reason phrase, so a placeholder is shown.
    const std::vector<Case> cases = {
        {{401}, "Consola central: actividad rechazada (401 Unauthorized)\n", 1, 450},
        {{500}, "Consola central: actividad rechazada (500 Internal Server Error)\n", 1, 450},
        // The accepted first batch goes, the rejected second one stays.
        {{200, 503}, "Consola central: actividad rechazada (503 Service Unavailable)\n", 2, 250},
        {{599}, "Consola central: actividad rechazada (599 <unknown status code>)\n", 1, 450},
    };
    for (const auto& c : cases) {
        ConsoleServer console(c.statuses);
        ASSERT_TRUE(save_config(db, Config{}).ok());
        // Clearing both tables resets the token and the queue, because the fixture's single store
        // is reused by every case.
        raw_exec(db, "DELETE FROM eventos_pendientes; DELETE FROM ajustes;");
        point_at(console.base_url());
        auto texts = queue_many(450);
        testing::internal::CaptureStderr();
        upload_events(db, *http);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(console.requests().size(), c.requests) << c.line;
        auto left = pending_events(db, 5000);
        ASSERT_EQ(left.size(), c.left) << c.line;
        // The first event left is the first of the rejected batch; with 250 left, it is
        // texts[200].
        EXPECT_EQ(left.front().second, texts[450 - c.left]);
    }
}

TEST_F(ConsoleUpload, NothingIsSentWithoutTokenOrEvents) {
    ConsoleServer console({200});
    point_at(console.base_url(), /*with_token=*/false);
    queue_many(3);
    upload_events(db, *http);
    // Without a token nothing is sent, and all three events stay queued.
    EXPECT_TRUE(console.requests().empty());
    EXPECT_EQ(pending_events(db, 10).size(), 3u);

    raw_exec(db, "DELETE FROM eventos_pendientes; INSERT INTO ajustes (clave, valor) VALUES ('consola_token', 't')");
    // With a token but an empty queue, no request is made either.
    upload_events(db, *http);
    EXPECT_TRUE(console.requests().empty());
}

TEST_F(ConsoleUpload, UnreachableConsoleKeepsEverythingSilently) {
    // The test relies on nothing listening on loopback port 1; a failed connection must print
    // nothing and keep all five events.
    point_at("http://127.0.0.1:1");
    queue_many(5);
    testing::internal::CaptureStderr();
    upload_events(db, *http);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pending_events(db, 10).size(), 5u);
}

TEST_F(ConsoleUpload, RecordedEventsAreQueuedAndUploaded) {
    ConsoleServer console({200});
    point_at(console.base_url());

    // Command-line form: marked as coming from the console program, uploaded before it returns.
    record_event(db, *http, "luis", event_with_detail(new_event("subir"), Json{{"al", "x"}}));
    auto requests = console.requests();
    // The command-line form uploads before returning, so exactly one request is already present.
    ASSERT_EQ(requests.size(), 1u);
    auto sent = Json::parse(requests[0].body);
    EXPECT_EQ(sent[0]["usuario"], "luis");
    // The given detail is kept, and the console flag is added to it.
    EXPECT_EQ(json_dump(sent[0]["detalle"]), R"({"al":"x","consola":true})");
    EXPECT_TRUE(pending_events(db, 10).empty());

    // Desktop form: the user comes from the stored server; the upload runs in the background.
    Config config;
    config.server = Server{"https://git.example", "ana", "Ana", ""};
    AppState state(db, http, config);
    record_event(state, new_event("app_abierta"));
    // The desktop upload runs in the background, so this polls up to 200 times every 25 ms, about
    // 5 seconds, for the second request.
    for (int i = 0; i < 200 && console.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    requests = console.requests();
    ASSERT_EQ(requests.size(), 2u);
    sent = Json::parse(requests[1].body);
    EXPECT_EQ(sent[0]["tipo"], "app_abierta");
    EXPECT_EQ(sent[0]["usuario"], "ana");
    // This event was recorded with no detail, and the desktop form adds none.
    EXPECT_TRUE(sent[0]["detalle"].is_null());
}

TEST(ConsoleBatch, BodyJoinsQueuedTextsWithoutBlanks) {
    TempEnv env;
    EXPECT_EQ(batch_body({{"a", R"({"id":"a"})"}, {"b", R"({"id":"b"})"}}), R"([{"id":"a"},{"id":"b"}])");
    // No queued texts gives an empty JSON array, not an empty body.
    EXPECT_EQ(batch_body({}), "[]");
}

}  // namespace
}  // namespace nimbrel
