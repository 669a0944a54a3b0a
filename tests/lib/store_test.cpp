/*
 * Tests the SQLite store that holds the configuration: creating the file with owner-only
 * permissions, reading and writing the server, projects and settings, undoing a failed write, and
 * turning database and system errors into Spanish text. It also covers the one-time import of an
 * older config.json and the move of an older history folder. Every test runs inside a TempEnv and
 * checks the file through raw_rows and raw_exec, which go to SQLite directly instead of through
 * the store. open_store creates or upgrades the file and returns the Config read from it, and
 * save_config writes a whole Config in one step.
 */
#include "lib/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "git/history.h"
#include "git/runner.h"
#include "support/temp_env.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempEnv;
using test::write_file;

// Reads rows straight from the file, without the store's own code.
std::vector<std::vector<std::string>> raw_rows(const fs::path& db, const std::string& sql) {
    // Opens the file read-only so a check cannot create or change it; if opening fails, the handle
    // SQLite may still have allocated is closed and no rows are returned.
    sqlite3* h = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // A statement that fails to prepare gives no rows, and finalizing the null statement below
    // does nothing.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto t = sqlite3_column_text(st, i);
                // Every column is read as text, so numbers come back as decimal strings, and SQL
                // NULL comes back as "<null>".
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

// Runs SQL that returns no rows; a failed ASSERT here only leaves this helper, so the calling test
// goes on with its later checks.
void raw_exec(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

Project project(const std::string& owner, const std::string& repo) {
    return Project{owner + "/" + repo, repo, owner, repo, "https://git.example/" + owner + "/" + repo + ".git",
                   "/home/u/" + repo};
}

// Signed in, with the projects in the order web then api and a refresh every 5 minutes; several
// tests compare what they read back against this value.
Config sample_config() {
    Config c;
    c.server = Server{"https://git.example", "ana", "Ana Pérez", "ana@example.com"};
    c.projects = {project("equipo", "web"), project("equipo", "api")};
    c.refresh_minutes = 5;
    return c;
}

// An older JSON config: the second project has an "extra" field the reader must ignore, and
// refresh_minutes is 10, so imported values can be told from unset ones.
const char* kLegacyJson = R"({
  "server": {"url": "https://git.example", "username": "ana", "fullName": "Ana", "email": "a@x"},
  "projects": [
    {"id": "o/uno", "name": "Uno", "owner": "o", "repo": "uno", "cloneUrl": "u1", "path": "/p/uno"},
    {"id": "o/dos", "name": "Dos", "owner": "o", "repo": "dos", "cloneUrl": "u2", "path": "/p/dos", "extra": 1}
  ],
  "refresh_minutes": 10
})";

// On a fresh folder open_store prints nothing, returns an empty Config that is not marked partial,
// and leaves a file with four tables and user_version 1.
TEST(Store, FreshDataDirectoryCreatesPrivateFileTablesAndVersion) {
    TempEnv env;
    const fs::path db = store_path();
    EXPECT_EQ(db, env.nimbrel_data() / "nimbrel.db");
    testing::internal::CaptureStderr();
    Config c = open_store(db);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(c.server);
    EXPECT_TRUE(c.projects.empty());
    EXPECT_FALSE(c.refresh_minutes);
    EXPECT_FALSE(c.partial);

    struct stat st {};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // Only the permission bits are compared; 0600 is read and write for the owner and nothing for
    // anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto tables = raw_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables[0][0], "ajustes");
    EXPECT_EQ(tables[1][0], "eventos_pendientes");
    EXPECT_EQ(tables[2][0], "proyectos");
    EXPECT_EQ(tables[3][0], "servidor");
    EXPECT_EQ(raw_rows(db, "PRAGMA user_version")[0][0], "1");
    // The schema text keeps its documented comments.
    auto sql = raw_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'proyectos'");
    EXPECT_NE(sql[0][0].find("id          TEXT PRIMARY KEY, -- propietario/repositorio"), std::string::npos);
}

// Every command opens the store: one that only reads must not write the
// file (each write syncs it to disk).
TEST(Store, OpeningAnExistingStoreWritesNothingAndRaisesAnOlderVersion) {
    TempEnv env;
    const fs::path db = store_path();
    (void)open_store(db);
    // The whole file is compared byte for byte; SQLite changes its file header on every write
    // transaction, so any write would show here.
    const std::string before = read_file(db);
    (void)open_store(db);
    EXPECT_EQ(read_file(db), before);

    // Setting user_version back to 0 makes the next open treat the file as an older store and
    // raise it to 1.
    raw_exec(db, "PRAGMA user_version = 0");
    (void)open_store(db);
    EXPECT_EQ(raw_rows(db, "PRAGMA user_version")[0][0], "1");
}

// A store copied in or left by an older build may be readable by others: it
// holds the console's token.
TEST(Store, AnExistingStoreOpenToOthersIsMadePrivateWithItsContents) {
    TempEnv env;
    const fs::path db = store_path();
    // The file is filled first, so the test can show that changing its permissions keeps every
    // row.
    ASSERT_TRUE(save_config(db, sample_config()).ok());
    // Each mode opens the file to the group or to others, or adds owner execute as 0700 does; each
    // must end as exactly 0600, with the setuid, setgid and sticky bits included in the check.
    for (const mode_t wide : {0644, 0666, 0700, 0604}) {
        ASSERT_EQ(chmod(db.c_str(), wide), 0);
        const Config c = open_store(db);
        struct stat st {};
        ASSERT_EQ(stat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << wide;
        EXPECT_EQ(c.projects.size(), 2u);
        ASSERT_TRUE(c.server);
        EXPECT_EQ(c.server->username, "ana");
    }
}

TEST(Store, RoundTripKeepsOrderAndReplacesWholeConfig) {
    TempEnv env;
    const fs::path db = store_path();
    Config c = sample_config();
    // Stored in the user's order, not alphabetically.
    ASSERT_TRUE(save_config(db, c).ok());
    Config back = open_store(db);
    ASSERT_TRUE(back.server);
    EXPECT_EQ(*back.server, *c.server);
    EXPECT_EQ(back.projects, c.projects);
    EXPECT_EQ(back.refresh_minutes, 5u);
    // orden holds each project's position in the saved list, counting from 0.
    auto orden = raw_rows(db, "SELECT id, orden FROM proyectos ORDER BY orden");
    EXPECT_EQ(orden[0], (std::vector<std::string>{"equipo/web", "0"}));
    EXPECT_EQ(orden[1], (std::vector<std::string>{"equipo/api", "1"}));

    // A setting the store only reads survives every write.
    raw_exec(db, "INSERT INTO ajustes (clave, valor) VALUES ('consola_token', 'secreto')");

    // Signed out, one project removed, refresh interval unset.
    Config smaller;
    smaller.projects = {c.projects[1]};
    ASSERT_TRUE(save_config(db, smaller).ok());
    Config again = open_store(db);
    EXPECT_FALSE(again.server);
    EXPECT_EQ(again.projects, smaller.projects);
    EXPECT_FALSE(again.refresh_minutes);
    // The consola_token row was written outside save_config and is still there after a save that
    // changed the server, the projects and the refresh interval, so a save does not empty the
    // settings table.
    EXPECT_EQ(get_setting(db, kConsoleTokenSetting), "secreto");

    ASSERT_TRUE(save_config(db, Config{}).ok());
    EXPECT_TRUE(raw_rows(db, "SELECT id FROM proyectos").empty());
    // A key that is not stored reads as nullopt, not as an empty string.
    EXPECT_EQ(get_setting(db, "no-existe"), std::nullopt);
}

TEST(Store, FailedWriteLeavesEarlierContents) {
    TempEnv env;
    const fs::path db = store_path();
    ASSERT_TRUE(save_config(db, sample_config()).ok());
    // The last statement of the write fails; everything before it must be undone.
    raw_exec(db, "CREATE TRIGGER no_ajustes BEFORE UPDATE ON ajustes BEGIN SELECT RAISE(ABORT, 'ajustes bloqueados'); END");
    Config changed;
    changed.server = Server{"https://otro.example", "luis", "", ""};
    changed.projects = {project("nuevo", "repo")};
    changed.refresh_minutes = 30;
    Status s = save_config(db, changed);
    ASSERT_FALSE(s.ok());
    // The abort raised by the trigger comes back as the generic database text, not as the
    // trigger's own message.
    EXPECT_EQ(s.error(), "No se pudo guardar la configuración: error en el archivo de datos");
    // The server, the projects and the refresh interval all read as before, so the whole failed
    // save was undone, not only its last statement.
    Config back = open_store(db);
    EXPECT_EQ(back.server, sample_config().server);
    EXPECT_EQ(back.projects, sample_config().projects);
    EXPECT_EQ(back.refresh_minutes, 5u);
}

// Rows with the same orden come back sorted by name, so Alfa comes before Beta although Beta was
// inserted first.
TEST(Store, EqualOrderComesBackSortedByName) {
    TempEnv env;
    const fs::path db = store_path();
    ASSERT_TRUE(save_config(db, Config{}).ok());
    raw_exec(db,
             "INSERT INTO proyectos (id, nombre, propietario, repositorio, url_clonado, carpeta, orden) VALUES "
             "('o/b', 'Beta', 'o', 'b', '', '', 0), ('o/a', 'Alfa', 'o', 'a', '', '', 0)");
    Config c = open_store(db);
    ASSERT_EQ(c.projects.size(), 2u);
    EXPECT_EQ(c.projects[0].name, "Alfa");
    EXPECT_EQ(c.projects[1].name, "Beta");
}

TEST(Store, RefreshMinutesTextsThatAreNotNumbersReadAsUnset) {
    TempEnv env;
    const fs::path db = store_path();
    // Only unsigned decimal text with an optional plus sign that fits in 32 bits is taken, leading
    // zeros included; a minus sign, a leading space, a bare plus, empty text and 4294967296 all
    // read as unset.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"-1", std::nullopt}, {"abc", std::nullopt},        {"", std::nullopt},
        {"+5", 5u},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"0", 0u},            {" 5", std::nullopt},        {"+000000000007", 7u},
        {"+", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        ASSERT_TRUE(save_config(db, Config{}).ok());
        // The text is placed into the SQL as a literal, which works because no case contains a
        // quote.
        raw_exec(db, "INSERT OR REPLACE INTO ajustes (clave, valor) VALUES ('refresh_minutes', '" + text + "')");
        EXPECT_EQ(open_store(db).refresh_minutes, expected) << "'" << text << "'";
    }
}

// The user reads why a save failed in Spanish words, never the system's or
// the database library's English text.
TEST(Store, SaveFailuresReadAsSpanishWords) {
    TempEnv env;
    const std::string prefix = "No se pudo guardar la configuración: ";
    struct Case {
        const char* what;
        std::function<fs::path()> arrange;  // answers the store's path
        std::string words;
    };
    const std::vector<Case> cases = {
        {"a file where the folder should be",
         [&] {
             // A plain file stands where the store's folder should be, so the path below it cannot
             // exist.
             write_file(env.root() / "archivo", "x");
             return env.root() / "archivo" / "nimbrel.db";
         },
         "una parte de la ruta no es una carpeta"},
        {"a folder where the file should be",
         [&] {
             // A directory with the database's name takes the place of the file.
             fs::create_directories(env.root() / "carpeta" / "nimbrel.db");
             return env.root() / "carpeta" / "nimbrel.db";
         },
         "hay una carpeta en lugar del archivo"},
        {"a file that is not a database",
         [&] {
             // 8192 bytes of 'x' carry no database header, so SQLite cannot read the file as a
             // database.
             write_file(env.root() / "basura.db", std::string(8192, 'x'));
             return env.root() / "basura.db";
         },
         "el archivo de datos está dañado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // arrange runs inside the loop, so each case sets up its own problem just before the save.
        Status s = save_config(c.arrange(), sample_config());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), prefix + c.words);
    }
}

TEST(Store, SaveReportsAReadOnlyFolder) {
    // Root ignores the folder's missing write permission, so the save would succeed and the check
    // would prove nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempEnv env;
    fs::path dir = env.root() / "solo-lectura";
    fs::create_directories(dir);
    // Read and search only: the folder can be entered and listed, but no file can be created in
    // it.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    Status s = save_config(dir / "nimbrel.db", sample_config());
    // Write permission is given back before the checks, so the folder is writable again even when
    // an assertion ends the test early.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No se pudo guardar la configuración: no hay permiso de acceso");
}

// The causes no test here can bring about (a full disk, a read-only mount, a
// busy file) read as the same kind of words.
TEST(Store, DatabaseFailureWords) {
    // store_failure_words chooses by the SQLite code and, where the code alone is not enough, by
    // the system errno: a write I/O error with ENOSPC reads as a full disk but with EIO as a disk
    // error, and a cannot-open error adds the read-only folder or permission reason only for EROFS
    // or EACCES. Extended codes such as SQLITE_READONLY_DBMOVED read like their primary code.
    struct Case {
        int code, system_errno;
        std::string words;
    } cases[] = {
        {SQLITE_FULL, 0, kDiskFullMessage},
        {SQLITE_IOERR_WRITE, ENOSPC, kDiskFullMessage},
        {SQLITE_IOERR_WRITE, EIO, "error de lectura o escritura en el disco"},
        {SQLITE_IOERR_FSYNC, 0, "error de lectura o escritura en el disco"},
        {SQLITE_READONLY, 0, "el archivo de datos es de solo lectura"},
        {SQLITE_READONLY_DBMOVED, 0, "el archivo de datos es de solo lectura"},
        {SQLITE_CANTOPEN, EROFS, "no se puede abrir el archivo de datos: la carpeta es de solo lectura"},
        {SQLITE_CANTOPEN, EACCES, "no se puede abrir el archivo de datos: no hay permiso de acceso"},
        {SQLITE_CANTOPEN, 0, "no se puede abrir el archivo de datos"},
        {SQLITE_BUSY, 0, "el archivo de datos está en uso por otro programa"},
        {SQLITE_CORRUPT, 0, "el archivo de datos está dañado"},
        {SQLITE_NOMEM, 0, "no queda memoria libre"},
        {SQLITE_ERROR, 0, "error en el archivo de datos"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store_failure_words(c.code, c.system_errno), c.words) << c.code << " " << c.system_errno;
}

TEST(Store, UnreadableStoreIsNotWipedByTheNextSave) {
    TempEnv env;
    const fs::path db = store_path();
    ASSERT_TRUE(save_config(db, sample_config()).ok());

    // Something stands in the way of the file at start-up (a directory cannot
    // be opened as a database, whoever runs the test).
    const fs::path aside = db.string() + ".aparte";
    // The file is moved aside with its contents, so it can be put back once the failed open has
    // been seen.
    fs::rename(db, aside);
    fs::create_directory(db);
    testing::internal::CaptureStderr();
    Config loaded = open_store(db);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("No se pudo leer la configuración (" + db.string() + "): ", 0), 0u) << err;
    // partial marks a Config that could not be read; its server and projects come back empty.
    EXPECT_TRUE(loaded.partial);
    EXPECT_FALSE(loaded.server);
    EXPECT_TRUE(loaded.projects.empty());
    fs::remove(db);
    fs::rename(aside, db);

    // The user goes on: adds a project to what the program holds, and saves.
    loaded.projects.push_back(project("otro", "nuevo"));
    // Saving a partial Config adds to what the file already holds instead of replacing it: the new
    // project comes first, then the stored ones in their order, and the server and refresh
    // interval are kept.
    ASSERT_TRUE(save_config(db, loaded).ok());
    Config after = open_store(db);
    ASSERT_TRUE(after.server);
    EXPECT_EQ(after.server->username, "ana");
    EXPECT_EQ(after.refresh_minutes, 5u);
    std::vector<std::string> ids;
    for (const auto& p : after.projects) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"otro/nuevo", "equipo/web", "equipo/api"}));
}

// --- The one-time import of an older config.json ---

TEST(StoreImport, LegacyConfigIsImportedOnceAndRenamed) {
    TempEnv env;
    // The place open_store looks for config.json when it opens the default store path.
    const fs::path legacy = env.root() / "appdata" / "com.holvane.nimbrel" / "config.json";
    write_file(legacy, kLegacyJson);
    testing::internal::CaptureStderr();
    Config c = open_store(store_path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // After the import the JSON file is renamed with the suffix .importado, so the same file is
    // not imported twice.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(legacy.parent_path() / "config.json.importado"));
    ASSERT_TRUE(c.server);
    EXPECT_EQ(c.server->fullName, "Ana");
    ASSERT_EQ(c.projects.size(), 2u);
    EXPECT_EQ(c.projects[1].id, "o/dos");
    EXPECT_EQ(c.refresh_minutes, 10u);
    // The server is kept as a single row with id 1.
    auto rows = raw_rows(store_path(), "SELECT id, url, usuario FROM servidor");
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "https://git.example", "ana"}));
    auto orden = raw_rows(store_path(), "SELECT id, orden FROM proyectos ORDER BY orden");
    EXPECT_EQ(orden[0], (std::vector<std::string>{"o/uno", "0"}));
    EXPECT_EQ(orden[1], (std::vector<std::string>{"o/dos", "1"}));

    // A later config.json beside a store that holds data is left untouched.
    write_file(legacy, kLegacyJson);
    Config again = open_store(store_path());
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_EQ(again.projects, c.projects);
}

TEST(StoreImport, SettingsRowsDoNotCountAndNullServerImportsSignedOut) {
    TempEnv env;
    ASSERT_TRUE(save_config(store_path(), Config{}).ok());
    // A store that holds only a settings row still counts as empty, so the JSON is imported, and
    // its null server gives a signed-out config.
    raw_exec(store_path(), "INSERT INTO ajustes (clave, valor) VALUES ('refresh_minutes', '1')");
    const fs::path legacy = env.root() / "appdata" / "com.holvane.nimbrel" / "config.json";
    write_file(legacy, R"({"server": null})");
    Config c = open_store(store_path());
    EXPECT_FALSE(c.server);
    EXPECT_TRUE(c.projects.empty());
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(legacy.parent_path() / "config.json.importado"));
}

TEST(StoreImport, InvalidLegacyFileKeepsItsNameAndGivesAnEmptyConfig) {
    TempEnv env;
    const fs::path legacy = env.root() / "appdata" / "com.holvane.nimbrel" / "config.json";
    write_file(legacy, "{ esto no es json");
    testing::internal::CaptureStderr();
    Config c = open_store(store_path());
    std::string err = testing::internal::GetCapturedStderr();
    // The message names the store path and then the JSON reader's own reason after "config.json no
    // válido: "; the file keeps its name.
    EXPECT_EQ(err.rfind("No se pudo leer la configuración (" + store_path().string() + "): config.json no válido: ",
                        0),
              0u)
        << err;
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_FALSE(c.server);
    EXPECT_TRUE(c.projects.empty());
}

// Only the default store path leads to the import; a store anywhere else leaves config.json where
// it is.
TEST(StoreImport, OtherStorePathNeverLooksForLegacyFile) {
    TempEnv env;
    const fs::path legacy = env.root() / "appdata" / "com.holvane.nimbrel" / "config.json";
    write_file(legacy, kLegacyJson);
    Config c = open_store(env.root() / "otro" / "nimbrel.db");
    EXPECT_FALSE(c.server);
    EXPECT_TRUE(fs::exists(legacy));
}

// With APPDATA unset the import looks in the temporary folder instead, and refuses a file that
// others can write to or that is a symbolic link.
TEST(StoreImport, WithoutAppDataOnlyAPrivateFileInTheTemporaryFolderIsTaken) {
    TempEnv env;
    unsetenv("APPDATA");
    const fs::path folder = env.tmp() / "com.holvane.nimbrel";
    const fs::path legacy = folder / "config.json";
    write_file(legacy, kLegacyJson);
    // Folder and file are first made owner-only, so each later step changes just one thing.
    fs::permissions(folder, fs::perms::owner_all);
    fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_write);

    // Writable by others: not ours to trust, left alone.
    fs::permissions(legacy, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(open_store(store_path()).server);
    EXPECT_TRUE(fs::exists(legacy));
    fs::permissions(legacy, fs::perms::others_write, fs::perm_options::remove);

    // A symbolic link: left alone.
    const fs::path real = env.root() / "real.json";
    fs::rename(legacy, real);
    // The link points at an owner-only regular file, so only its being a link keeps it from being
    // imported.
    fs::create_symlink(real, legacy);
    EXPECT_FALSE(open_store(store_path()).server);
    EXPECT_TRUE(fs::is_symlink(legacy));
    fs::remove(legacy);
    fs::rename(real, legacy);

    // Private and ours: imported.
    Config c = open_store(store_path());
    ASSERT_TRUE(c.server);
    EXPECT_EQ(c.server->username, "ana");
    EXPECT_TRUE(fs::exists(folder / "config.json.importado"));
}

TEST(StoreImport, LegacyReaderErrors) {
    TempEnv env;
    // Missing required fields, repeated keys, wrong JSON types and numbers outside the unsigned
    // 32-bit range each give a message naming the field or the value and the type that was
    // expected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"server": {"url": "u"}})", "missing field `username`"},
        {R"({"projects": [{"id": "a/b", "name": "b", "owner": "a", "repo": "b", "path": "/p"}]})",
         "missing field `cloneUrl`"},
        {R"({"refresh_minutes": 1, "refresh_minutes": 2})", "duplicate field `refresh_minutes`"},
        {R"({"server": {"url": "u", "username": "a", "url": "v"}})", "duplicate field `url`"},
        {R"([])", "invalid type: sequence, expected struct Config"},
        {R"({"server": 5})", "invalid type: integer `5`, expected struct Server"},
        {R"({"projects": ["x"]})", "invalid type: string \"x\", expected struct Project"},
        {R"({"refresh_minutes": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"refresh_minutes": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& [text, message] : cases) {
        auto r = parse_legacy_config(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
    // Content after the object is an error, while whitespace around it, a null refresh interval
    // and unknown keys are accepted.
    EXPECT_FALSE(parse_legacy_config("{} {}").ok());
    auto ok = parse_legacy_config(" {\"refresh_minutes\": null, \"desconocida\": [1, 2]} \n");
    ASSERT_TRUE(ok.ok());
    EXPECT_FALSE(ok->refresh_minutes);
}

// --- Moving the older history folder ---

TEST(StoreMigrate, MovesOldHistoryOnceAndOnlyWhenNothingIsThere) {
    TempEnv env;
    // The older history folder under TempEnv's local app-data root.
    const fs::path old = env.root() / "localappdata" / "com.holvane.nimbrel" / "historial";
    write_file(old / "proyecto-1234" / "HEAD", "ref: refs/heads/main\n");
    // The whole folder is moved: the old path is gone and its files are now under history_root.
    migrate_history_dir();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(read_file(history_root() / "proyecto-1234" / "HEAD"), "ref: refs/heads/main\n");

    // Something is at the new place already: the old folder stays.
    write_file(old / "otro" / "HEAD", "x");
    // history_root already exists, so the second call leaves the newly written old folder where it
    // is.
    migrate_history_dir();
    EXPECT_TRUE(fs::exists(old / "otro" / "HEAD"));
}

TEST(StoreMigrate, TemporaryFolderHistoryIsTakenOnlyWhenPrivate) {
    TempEnv env;
    unsetenv("LOCALAPPDATA");
    const fs::path folder = env.tmp() / "com.holvane.nimbrel";
    const fs::path old = folder / "historial";
    write_file(old / "p" / "HEAD", "x");
    fs::permissions(folder, fs::perms::owner_all);
    fs::permissions(old, fs::perms::owner_all);
    // Group write on the old folder is enough to refuse it: nothing is moved and history_root is
    // not created.
    fs::permissions(old, fs::perms::group_write, fs::perm_options::add);
    migrate_history_dir();
    EXPECT_TRUE(fs::exists(old / "p" / "HEAD"));
    EXPECT_FALSE(fs::exists(history_root()));

    // Once the folder is owner-only again, the same call moves it.
    fs::permissions(old, fs::perms::group_write, fs::perm_options::remove);
    migrate_history_dir();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(history_root() / "p" / "HEAD"));
}

TEST(StoreMigrate, FailedRenameIsReported) {
    TempEnv env;
    const fs::path old = env.root() / "localappdata" / "com.holvane.nimbrel" / "historial";
    write_file(old / "p" / "HEAD", "x");
    // The data directory's place is taken by a file, so its folder cannot be made.
    write_file(env.data_home() / "Holvane", "no soy una carpeta");
    testing::internal::CaptureStderr();
    migrate_history_dir();
    std::string err = testing::internal::GetCapturedStderr();
    // The message names the target folder followed by the reason, and the old history stays in
    // place.
    EXPECT_EQ(err.rfind("No se pudieron mover los historiales a " + history_root().string() + ": ", 0), 0u) << err;
    EXPECT_TRUE(fs::exists(old / "p" / "HEAD"));
}

}  // namespace
}  // namespace nimbrel
