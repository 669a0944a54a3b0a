#pragma once
// The local store `nimbrel.db`: the signed-in server, the projects in the
// user's order, the settings and the activity queue. No connection is kept
// open: every operation opens the file, applies the schema, works and closes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel {

struct Server {
    std::string url;
    std::string username;
    std::string fullName;
    std::string email;
    bool operator==(const Server&) const = default;
};

struct Project {
    std::string id;  // owner and repository joined by "/"
    std::string name;
    std::string owner;
    std::string repo;
    std::string cloneUrl;
    std::string path;
    bool operator==(const Project&) const = default;
};

struct Config {
    std::optional<Server> server;
    std::vector<Project> projects;
    std::optional<std::uint32_t> refresh_minutes;  // absent: 2; 0: never

    // Set by open_store when the store could not be read. Such a Config does
    // not know what the store holds, so saving it only adds and updates rows
    // and never deletes the server, projects or settings it never saw.
    bool partial = false;
};

// The `ajustes` key of the console's bearer token (only read by the program).
inline constexpr const char* kConsoleTokenSetting = "consola_token";

// The data directory's `nimbrel.db`.
std::filesystem::path store_path();

// One open store connection with the schema applied; closes on destruction.
class StoreConnection {
public:
    StoreConnection() = default;
    explicit StoreConnection(sqlite3* db) : db_(db) {}
    ~StoreConnection();
    StoreConnection(StoreConnection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    StoreConnection& operator=(StoreConnection&& other) noexcept;
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    sqlite3* handle() const { return db_; }

    // Runs one statement with text/integer parameters bound in order (?1, ?2, ...).
    struct Param {
        enum class Kind { Text, Int } kind;
        std::string text;
        std::int64_t number = 0;
        Param(std::string s) : kind(Kind::Text), text(std::move(s)) {}
        Param(const char* s) : kind(Kind::Text), text(s) {}
        Param(std::int64_t n) : kind(Kind::Int), number(n) {}
    };
    Status exec(std::string_view sql, const std::vector<Param>& params = {}) const;
    // Runs a query and returns every row as texts (NULL reads as none).
    using Row = std::vector<std::optional<std::string>>;
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params = {}) const;

private:
    sqlite3* db_ = nullptr;
};

// The schema script every connection runs first.
extern const char* const kStoreSchema;

// Opens (creating folders and, with mode 0600, the file) and applies the schema
// and user_version 1. Errors are the Spanish words for the underlying system
// or SQLite failure.
Result<StoreConnection> open_connection(const std::filesystem::path& path);

// The Spanish words for a failure of the database library, from its
// (extended) result code and the system error behind it (0 when none).
std::string store_failure_words(int code, int system_errno);

// Loads the Config; never fails (one stderr line and an empty, partial Config).
// Imports an older config.json once when `path` is the store_path() store.
Config open_store(const std::filesystem::path& path);

// Writes the whole Config in one transaction.
Status write_config(const StoreConnection& conn, const Config& config);
// Opens and writes; failures read "No se pudo guardar la configuración: {}".
Status save_config(const std::filesystem::path& path, const Config& config);

// One `ajustes` value; every failure (and no row) gives none.
std::optional<std::string> get_setting(const std::filesystem::path& path, const std::string& key);

// Moves an older `historial` folder into the data directory, once.
void migrate_history_dir();

// Reads an older config.json text. Errors are the reader's own (English)
// texts: "missing field `x`", "duplicate field `x`", "invalid type ... expected struct Config".
Result<Config> parse_legacy_config(std::string_view text);

// Where an older installation kept its files: APPDATA (or LOCALAPPDATA) joined
// with the application identifier, or the temporary directory in its place.
std::filesystem::path legacy_dir(const char* env_name);

}  // namespace nimbrel
