/*
 * Keeps the program's configuration in a SQLite file and brings an older installation's data into
 * it. open_connection creates the file with owner-only access and applies the schema and
 * user_version. StoreConnection's exec and query each run one statement with bound parameters
 * through the Statement helper. open_store opens the file, imports a legacy config.json into an
 * empty store once, then reads the Config; on any failure it falls back to an empty Config marked
 * partial. write_config writes the whole Config inside one transaction and, unless the Config is
 * partial, deletes rows the Config no longer holds; every failure reaches the user as Spanish
 * words from store_failure_words or os_error_words.
 */
#include "lib/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <system_error>

#include "git/history.h"
#include "git/runner.h"
#include "util/build_config.h"
#include "util/os_error.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

// The CHECK on `servidor.id` allows a single server row, so write_config's upsert on id 1 always
// replaces it. Every statement uses IF NOT EXISTS, so open_connection can run the script on every
// open without touching existing data.
const char* const kStoreSchema = R"(
CREATE TABLE IF NOT EXISTS servidor (
    id      INTEGER PRIMARY KEY CHECK (id = 1),
    url     TEXT NOT NULL,
    usuario TEXT NOT NULL,
    nombre  TEXT NOT NULL DEFAULT '',
    email   TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS proyectos (
    id          TEXT PRIMARY KEY, -- propietario/repositorio
    nombre      TEXT NOT NULL,
    propietario TEXT NOT NULL,
    repositorio TEXT NOT NULL,
    url_clonado TEXT NOT NULL,
    carpeta     TEXT NOT NULL,
    orden       INTEGER NOT NULL,
    creado      TEXT NOT NULL DEFAULT (datetime('now')),
    modificado  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS ajustes (
    clave TEXT PRIMARY KEY,
    valor TEXT NOT NULL
);
-- Actividad que aún no ha llegado a la consola central (sin conexión, por ejemplo).
CREATE TABLE IF NOT EXISTS eventos_pendientes (
    id     TEXT PRIMARY KEY,
    datos  TEXT NOT NULL,
    creado INTEGER NOT NULL
);
)";

namespace {

// ENOSPC gives the same disk-full message that store_failure_words gives for SQLITE_FULL, so a
// full disk reads alike from the file system and from SQLite.
std::string errno_text(int err) {
    if (err == ENOSPC) return kDiskFullMessage;
    return os_error_words(err);
}

// What the user reads for a failure of the database library: its cause in
// Spanish words, never the library's English text.
std::string sqlite_text(sqlite3* db) {
    // A null handle is reported as out of memory, the case in which sqlite3_open_v2 hands back no
    // handle at all.
    if (!db) return os_error_words(ENOMEM);
    return store_failure_words(sqlite3_extended_errcode(db), sqlite3_system_errno(db));
}

// Prepared statement with its parameters bound; finalised on destruction.
class Statement {
public:
    // A preparation failure is only kept in rc_ and reported by bind, so bind must run before any
    // step; exec and query always call it first.
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    // Also runs when preparation failed and stmt_ is null, which sqlite3_finalize accepts as a
    // no-op.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters bind by position from 1, so {url, user} fills ?1 with url and ?2 with user.
    // SQLITE_TRANSIENT makes SQLite copy each text, so the Param vector need not outlive the step.
    Status bind(const std::vector<StoreConnection::Param>& params) {
        if (rc_ != SQLITE_OK) return fail(sqlite_text(db_));
        int i = 1;
        for (const auto& p : params) {
            int rc = p.kind == StoreConnection::Param::Kind::Text
                         ? sqlite3_bind_text(stmt_, i, p.text.data(), static_cast<int>(p.text.size()),
                                             SQLITE_TRANSIENT)
                         : sqlite3_bind_int64(stmt_, i, p.number);
            if (rc != SQLITE_OK) return fail(sqlite_text(db_));
            ++i;
        }
        return {};
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// An empty variable counts as unset, so TMPDIR="" falls back to /tmp.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

fs::path temp_dir() {
    const char* t = env_value("TMPDIR");
    return t ? fs::path(t) : fs::path("/tmp");
}

// A place in a shared temporary folder is taken only when nobody else could
// have put it there or changed it: ours, no symbolic link, not writable by
// group or others.
bool owned_and_private(const fs::path& p, bool want_dir) {
    // lstat examines a symbolic link itself rather than what it points to, so a link is seen and
    // refused.
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != geteuid()) return false;
    // Owner write bits are allowed and group or other write bits refuse the place: mode 0755
    // passes, 0775 fails.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when the older installation's folder comes from the temporary
// directory and is not safe to take; false when it may be used.
bool untrusted_legacy(const char* env_name, const fs::path& target, bool want_dir) {
    // When the variable is set, the folder is the user's own choice and is taken without checks;
    // only the temporary fallback checks both the application folder and the item inside it.
    if (env_value(env_name)) return false;
    return !owned_and_private(target.parent_path(), true) || !owned_and_private(target, want_dir);
}

Result<std::string> read_legacy_file(const fs::path& p, bool from_temp) {
    // O_NOFOLLOW makes the open fail if a link was swapped in after the lstat checks, and the
    // fstat below repeats those checks on the descriptor actually opened.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (from_temp ? O_NOFOLLOW : 0));
    if (fd < 0) return fail(errno_text(errno));
    if (from_temp) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ::close(fd);
            return fail("config.json no es de confianza");
        }
    }
    std::string text;
    // Reads to end of file in 64 KiB chunks, retrying reads interrupted by a signal.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool same_store_path(const fs::path& a, const fs::path& b) {
    // Compares paths as written; nothing resolves links or relative parts, so the same file
    // reached through another spelling does not count as the store.
    return a.native() == b.native() || a == b;
}

Status import_legacy_config(const StoreConnection& conn) {
    const fs::path legacy = legacy_dir("APPDATA") / "config.json";
    // The import runs only while the server and project tables are both empty; a null or any count
    // other than "0" skips it, so once rows exist it never runs again.
    auto count = conn.query("SELECT (SELECT COUNT(*) FROM servidor) + (SELECT COUNT(*) FROM proyectos)");
    if (!count.ok()) return count.failure();
    if (count->empty() || !count->front()[0] || *count->front()[0] != "0") return {};

    std::error_code ec;
    if (!fs::is_regular_file(legacy, ec)) return {};
    // Without APPDATA the file lies in the shared temporary folder, and a file failing the trust
    // checks is skipped silently rather than reported.
    const bool from_temp = env_value("APPDATA") == nullptr;
    if (from_temp && untrusted_legacy("APPDATA", legacy, false)) return {};

    auto text = read_legacy_file(legacy, from_temp);
    if (!text.ok()) return text.failure();
    auto config = parse_legacy_config(*text);
    if (!config.ok()) return fail("config.json no válido: " + config.error());

    // The write goes through a second connection opened on the same file by name, with its own
    // busy timeout; a database with no file name cannot be imported into.
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    if (!file || !*file) return fail("base de datos sin ruta");
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Wrapped before checking rc so that a handle returned alongside a failure is still closed.
    StoreConnection second(raw);
    if (rc != SQLITE_OK) return fail(sqlite_text(raw));
    sqlite3_busy_timeout(raw, 5000);
    if (auto w = write_config(second, *config); !w.ok()) return w;

    // "config.json" becomes "config.json.importado"; if the rename fails the file stays, but the
    // store now holds rows unless the imported Config was empty.
    fs::path renamed = legacy;
    renamed.replace_extension("json.importado");
    fs::rename(legacy, renamed, ec);  // a failed rename is ignored
    return {};
}

Result<Config> read_config(const StoreConnection& conn) {
    Config config;
    auto server = conn.query("SELECT url, usuario, nombre, email FROM servidor WHERE id = 1");
    if (!server.ok()) return server.failure();
    if (!server->empty()) {
        const auto& r = server->front();
        // NULL columns would read as empty text, though the schema declares every column NOT NULL.
        config.server = Server{r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), r[3].value_or("")};
    }
    auto projects = conn.query(
        "SELECT id, nombre, propietario, repositorio, url_clonado, carpeta FROM proyectos ORDER BY orden, nombre");
    if (!projects.ok()) return projects.failure();
    for (const auto& r : *projects) {
        config.projects.push_back(Project{r[0].value_or(""), r[1].value_or(""), r[2].value_or(""),
                                          r[3].value_or(""), r[4].value_or(""), r[5].value_or("")});
    }
    auto minutes = conn.query("SELECT valor FROM ajustes WHERE clave = 'refresh_minutes'");
    if (!minutes.ok()) return minutes.failure();
    if (!minutes->empty() && minutes->front()[0]) {
        std::string_view v = *minutes->front()[0];
        // Accepts an optional "+", then only digits, at most 10 once leading zeros are dropped,
        // and a value up to 0xFFFFFFFF: "+007" gives 7, "000" gives 0, while "4294967296", "-1"
        // and "+" leave refresh_minutes unset.
        std::string_view digits = starts_with(v, "+") ? v.substr(1) : v;
        bool valid = !digits.empty();
        // Leading zeros do not make a number larger.
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        valid = valid && digits.size() <= 10 &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (valid) {
            std::uint64_t n = parse_u64(digits);
            if (n <= 0xFFFFFFFFull) config.refresh_minutes = static_cast<std::uint32_t>(n);
        }
    }
    return config;
}

}  // namespace

StoreConnection::~StoreConnection() {
    if (db_) sqlite3_close_v2(db_);
}

// Closes its own handle before taking the other's; moving an object onto itself changes nothing.
StoreConnection& StoreConnection::operator=(StoreConnection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Status StoreConnection::exec(std::string_view sql, const std::vector<Param>& params) const {
    Statement st(db_, sql);
    if (auto b = st.bind(params); !b.ok()) return b;
    int rc;
    // exec steps to the end and discards any rows a statement produces.
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(sqlite_text(db_));
    return {};
}

Result<std::vector<StoreConnection::Row>> StoreConnection::query(std::string_view sql,
                                                                 const std::vector<Param>& params) const {
    Statement st(db_, sql);
    if (auto b = st.bind(params); !b.ok()) return b.failure();
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Row row;
        int n = sqlite3_column_count(st.get());
        for (int i = 0; i < n; ++i) {
            // NULL becomes an empty optional; every other column type is read through
            // sqlite3_column_text, so an integer comes back as its decimal text.
            if (sqlite3_column_type(st.get(), i) == SQLITE_NULL) {
                row.emplace_back();
            } else {
                const unsigned char* t = sqlite3_column_text(st.get(), i);
                int len = sqlite3_column_bytes(st.get(), i);
                row.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len)));
            }
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return fail(sqlite_text(db_));
    return rows;
}

std::string store_failure_words(int code, int system_errno) {
    // A write that found no room: SQLITE_FULL, or an I/O error whose cause was ENOSPC.
    const int primary = code & 0xFF;
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && system_errno == ENOSPC)) return kDiskFullMessage;
    switch (primary) {
        case SQLITE_READONLY: return "el archivo de datos es de solo lectura";
        case SQLITE_PERM:
        case SQLITE_AUTH: return "no hay permiso de acceso al archivo de datos";
        case SQLITE_CANTOPEN:
            if (system_errno != 0) return "no se puede abrir el archivo de datos: " + os_error_words(system_errno);
            return "no se puede abrir el archivo de datos";
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "el archivo de datos está en uso por otro programa";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return "el archivo de datos está dañado";
        case SQLITE_NOMEM: return os_error_words(ENOMEM);
        case SQLITE_IOERR:
            if (system_errno != 0) return os_error_words(system_errno);
            return os_error_words(EIO);
        default: return "error en el archivo de datos";
    }
}

fs::path store_path() { return data_dir() / "nimbrel.db"; }

fs::path legacy_dir(const char* env_name) {
    const char* v = env_value(env_name);
    return (v ? fs::path(v) : temp_dir()) / kAppIdentifier;
}

Result<StoreConnection> open_connection(const fs::path& path) {
    // A bare file name has no parent folder, so nothing is created for it.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(errno_text(ec.value()));
    }
    // Create the file ourselves so that it is private from its first byte: it
    // holds the console's token. A file made wider by someone else (a copy, an
    // older build) is closed to others again; failing that, it is used as it is.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text(errno));
    struct stat st {};
    // Bits beyond 0600 are checked: 0644 leaves 0044 and the file is narrowed to 0600, while 0600
    // or 0400 leave 0 and are kept.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode_t{0600}) != 0) ::fchmod(fd, 0600);
    ::close(fd);

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before the rc check so the handle is closed even when opening failed.
    StoreConnection conn(raw);
    if (rc != SQLITE_OK) return fail(sqlite_text(raw));
    sqlite3_busy_timeout(raw, 5000);
    if (sqlite3_exec(raw, kStoreSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_text(raw));
    // Setting the version writes the file (and syncs it) even when it is
    // unchanged: only a new store gets it, so that reading commands never write.
    auto version = conn.query("PRAGMA user_version");
    if (!version.ok()) return version.failure();
    // The version is compared as the text "1"; any other value, including 0 on a new file, is set
    // to 1.
    const bool current = version->size() == 1 && !version->front().empty() && version->front()[0] == "1";
    if (!current) {
        if (auto v = conn.exec("PRAGMA user_version = 1"); !v.ok()) return v.failure();
    }
    return conn;
}

Config open_store(const fs::path& path) {
    // Gathers every failure of opening, importing and reading into one result so there is a single
    // fallback below.
    auto loaded = [&]() -> Result<Config> {
        auto conn = open_connection(path);
        if (!conn.ok()) return conn.failure();
        // Only the default store imports the legacy config.json; a store opened at any other path
        // never does.
        if (same_store_path(path, store_path())) {
            if (auto imported = import_legacy_config(*conn); !imported.ok()) return imported.failure();
        }
        return read_config(*conn);
    }();
    if (loaded.ok()) return std::move(loaded).value();
    std::cerr << "No se pudo leer la configuración (" << path.string() << "): " << loaded.error() << "\n";
    Config empty;
    // Marked partial so that saving this Config later cannot delete rows it never read.
    empty.partial = true;
    return empty;
}

// BEGIN DEFERRED, then the body, which ends with COMMIT; a failure anywhere, COMMIT included,
// triggers ROLLBACK, whose own result is ignored.
Status write_config(const StoreConnection& conn, const Config& config) {
    auto run = [&]() -> Status {
        if (config.server) {
            const Server& s = *config.server;
            // Upsert on id 1; the UPDATE branch reuses ?1 to ?4, so each value is bound only once.
            if (auto r = conn.exec("INSERT INTO servidor (id, url, usuario, nombre, email) VALUES (1, ?1, ?2, ?3, ?4)\n"
                                   "ON CONFLICT(id) DO UPDATE SET url = ?1, usuario = ?2, nombre = ?3, email = ?4",
                                   {s.url, s.username, s.fullName, s.email});
                !r.ok())
                return r;
        } else if (!config.partial) {
            if (auto r = conn.exec("DELETE FROM servidor"); !r.ok()) return r;
        }
        // Positions are the vector indexes: three projects are stored with orden 0, 1 and 2, which
        // read_config sorts by.
        std::int64_t i = 0;
        for (const auto& p : config.projects) {
            if (auto r = conn.exec(
                    "INSERT INTO proyectos (id, nombre, propietario, repositorio, url_clonado, carpeta, orden)\n"
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                    "ON CONFLICT(id) DO UPDATE SET nombre = ?2, propietario = ?3, repositorio = ?4,\n"
                    "url_clonado = ?5, carpeta = ?6, orden = ?7, modificado = datetime('now')",
                    {p.id, p.name, p.owner, p.repo, p.cloneUrl, p.path, i});
                !r.ok())
                return r;
            ++i;
        }
        if (!config.partial) {
            if (config.projects.empty()) {
                if (auto r = conn.exec("DELETE FROM proyectos"); !r.ok()) return r;
            } else {
                // One placeholder per project: ids "a/b" and "c/d" give "NOT IN (?,?)", and
                // unnumbered placeholders take positions 1 and 2 in order.
                std::string sql = "DELETE FROM proyectos WHERE id NOT IN (";
                std::vector<StoreConnection::Param> ids;
                for (const auto& p : config.projects) {
                    sql += ids.empty() ? "?" : ",?";
                    ids.emplace_back(p.id);
                }
                sql += ")";
                if (auto r = conn.exec(sql, ids); !r.ok()) return r;
            }
        }
        // Stored as decimal text, which read_config parses back with its own range checks.
        if (config.refresh_minutes) {
            if (auto r = conn.exec("INSERT INTO ajustes (clave, valor) VALUES ('refresh_minutes', ?1)\n"
                                   "ON CONFLICT(clave) DO UPDATE SET valor = ?1",
                                   {std::to_string(*config.refresh_minutes)});
                !r.ok())
                return r;
        } else if (!config.partial) {
            if (auto r = conn.exec("DELETE FROM ajustes WHERE clave = 'refresh_minutes'"); !r.ok()) return r;
        }
        return conn.exec("COMMIT");
    };
    if (auto b = conn.exec("BEGIN DEFERRED"); !b.ok()) return b;
    Status result = run();
    if (!result.ok()) (void)conn.exec("ROLLBACK");
    return result;
}

Status save_config(const fs::path& path, const Config& config) {
    auto conn = open_connection(path);
    // A failure to open and a failure to write both get the same prefix.
    Status written = conn.ok() ? write_config(*conn, config) : Status(conn.failure());
    if (!written.ok()) return fail("No se pudo guardar la configuración: " + written.error());
    return {};
}

std::optional<std::string> get_setting(const fs::path& path, const std::string& key) {
    auto conn = open_connection(path);
    if (!conn.ok()) return std::nullopt;
    // A missing row, an unreadable store and a failed query all give none, so callers cannot tell
    // them apart.
    auto rows = conn->query("SELECT valor FROM ajustes WHERE clave = ?1", {key});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return rows->front()[0];
}

namespace {

using PlainJson = nlohmann::json;

// Words for a JSON value's kind used in the error texts: 5 reads "integer `5`", and strings keep
// their quotes from dump(); objects and any other kind read "map".
std::string describe(const PlainJson& v) {
    switch (v.type()) {
        case PlainJson::value_t::null: return "null";
        case PlainJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case PlainJson::value_t::number_integer:
        case PlainJson::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case PlainJson::value_t::number_float: return "floating point `" + v.dump() + "`";
        case PlainJson::value_t::string: return "string " + v.dump();
        case PlainJson::value_t::array: return "sequence";
        default: return "map";
    }
}

Failure<std::string> invalid_type(const PlainJson& v, std::string_view expected) {
    return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// A missing key and a non-text value, null included, both fail; optional_text differs only in
// turning a missing key into empty text.
Result<std::string> required_text(const PlainJson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return invalid_type(*it, "a string");
    return it->get<std::string>();
}

Result<std::string> optional_text(const PlainJson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string();
    if (!it->is_string()) return invalid_type(*it, "a string");
    return it->get<std::string>();
}

Result<Server> legacy_server(const PlainJson& v) {
    if (!v.is_object()) return invalid_type(v, "struct Server");
    Server s;
    auto url = required_text(v, "url");
    if (!url.ok()) return url.failure();
    auto user = required_text(v, "username");
    if (!user.ok()) return user.failure();
    auto full = optional_text(v, "fullName");
    if (!full.ok()) return full.failure();
    auto email = optional_text(v, "email");
    if (!email.ok()) return email.failure();
    return Server{*url, *user, *full, *email};
}

Result<Project> legacy_project(const PlainJson& v) {
    if (!v.is_object()) return invalid_type(v, "struct Project");
    // The six keys are checked in this order, and the first missing or non-text one fails the
    // whole project.
    std::string fields[6];
    const char* keys[6] = {"id", "name", "owner", "repo", "cloneUrl", "path"};
    for (int i = 0; i < 6; ++i) {
        auto t = required_text(v, keys[i]);
        if (!t.ok()) return t.failure();
        fields[i] = std::move(t).value();
    }
    return Project{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

}  // namespace

Result<Config> parse_legacy_config(std::string_view text) {
    std::optional<std::string> duplicate;
    std::vector<std::set<std::string>> open_objects;
    // Keeps one key set per open object, including objects nested in arrays, and records the first
    // repeated key; returning true keeps every parsed value.
    auto watch = [&](int, PlainJson::parse_event_t event, PlainJson& parsed) {
        if (event == PlainJson::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == PlainJson::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == PlainJson::parse_event_t::key && !open_objects.empty()) {
            std::string key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    PlainJson root;
    try {
        root = PlainJson::parse(text.begin(), text.end(), watch);
    } catch (const PlainJson::exception& e) {
        // Strips the "[json.exception...] " prefix of nlohmann's messages, leaving only their
        // text.
        std::string what = e.what();
        if (auto close = what.find("] "); starts_with(what, "[json.exception") && close != std::string::npos)
            what = what.substr(close + 2);
        return fail(what);
    }
    // Checked after parsing because the parser itself keeps one value for a repeated key; a
    // duplicate at any depth rejects the whole file.
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    if (!root.is_object()) return invalid_type(root, "struct Config");

    Config config;
    // A null server is treated as no server.
    if (auto it = root.find("server"); it != root.end() && !it->is_null()) {
        auto s = legacy_server(*it);
        if (!s.ok()) return s.failure();
        config.server = std::move(s).value();
    }
    if (auto it = root.find("projects"); it != root.end()) {
        if (!it->is_array()) return invalid_type(*it, "a sequence");
        for (const auto& element : *it) {
            auto p = legacy_project(element);
            if (!p.ok()) return p.failure();
            config.projects.push_back(std::move(p).value());
        }
    }
    if (auto it = root.find("refresh_minutes"); it != root.end() && !it->is_null()) {
        // Only non-negative integers up to 0xFFFFFFFF are accepted: -1 or 4294967296 give "invalid
        // value: integer `...`, expected u32", while 2.5 or "5" give "invalid type".
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull) {
            config.refresh_minutes = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        } else if (it->is_number_integer()) {
            return fail("invalid value: " + describe(*it) + ", expected u32");
        } else {
            return invalid_type(*it, "u32");
        }
    }
    return config;
}

void migrate_history_dir() {
    const fs::path target = history_root();
    struct stat st {};
    // lstat sees anything already at the target, even a dangling link, so the move happens at most
    // once and never overwrites.
    if (lstat(target.c_str(), &st) == 0) return;
    const fs::path old = legacy_dir("LOCALAPPDATA") / "historial";
    std::error_code ec;
    if (!fs::is_directory(old, ec)) return;
    if (untrusted_legacy("LOCALAPPDATA", old, true)) return;
    fs::create_directories(target.parent_path(), ec);
    // Errors from creating the parent folder are replaced by the rename's own result; when the
    // rename fails the old folder stays in place and one line is printed.
    fs::rename(old, target, ec);
    if (ec) {
        std::cerr << "No se pudieron mover los historiales a " << target.string() << ": "
                  << errno_text(ec.value()) << "\n";
    }
}

}  // namespace nimbrel
