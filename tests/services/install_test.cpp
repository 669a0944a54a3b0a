/*
 * Exercises the self-update of a single-file build through update_check, update_install,
 * auto_update and the page command table, against a local update server. The UpdateWorld fixture
 * sets the environment the program reads (APPIMAGE, APPDIR, the manifest URL and public key),
 * serves a 1.0.13 build with a manifest signed by the test keys, and makes an AppState whose
 * desktop is a RecordingHost. Each test scripts the server's answers, runs a command with
 * block_on, and then checks the returned Result, the events and notifications the host recorded,
 * the restart count and the file on disk. State carries over within a test: server requests and
 * restarts accumulate, the installed-version setting lives in the database across restarted(), and
 * a successful install leaves the state's git lock taken, so another install needs restarted()
 * first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "lib/store.h"
#include "services/update.h"
#include "commands/dispatch.h"
#include "support/recording_host.h"
#include "support/temp_env.h"
#include "support/update_server.h"
#include "util/text.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::MinisignKeys;
using test::RecordingHost;
using test::TempEnv;
using test::UpdateServer;

// Builds the exact line events() yields for an update-status event, so tests can compare whole
// strings. percent is inserted raw, so "null" gives JSON null and "0" a number. The key order
// state, version, percent, message has to match the dumped payload, because any other order makes
// the strings differ.
std::string status(const std::string& state, const std::string& percent, const std::string& message,
                   const std::string& version = "1.0.13") {
    return R"(update-status {"state":")" + state + R"(","version":")" + version + R"(","percent":)" + percent +
           R"(,"message":")" + message + "\"}";
}
// Every download that begins sends this event first, even when it then fails on an HTTP status.
const std::string kDownloading0 = status("downloading", "0", "Descargando Nimbrel 1.0.13…");
// Sent once the whole build has arrived and before it is verified. Its percent is null, not 100.
const std::string kInstalling = status("installing", "null", "Instalando Nimbrel 1.0.13…");

// The comment the release signs each build with.
std::string identity(const std::string& version, const std::string& platform = update_platform()) {
    // For example, identity("1.0.13") on "linux-x86_64" gives "version:1.0.13
    // platform:linux-x86_64". The signature tests build their own comments by leaving words out of
    // this form.
    return "version:" + version + " platform:" + platform;
}

// A platform that is not this program's.
std::string other_platform() { return update_platform() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64"; }


// A running single-file build (as its runtime starts it: APPIMAGE names the
// file, APPDIR holds the running executable), an update server offering
// 1.0.13 signed with the built-in key, and the program's state with a
// recording desktop.
class UpdateWorld : public testing::Test {
protected:
    // The order matters: the old build exists and is executable before APPIMAGE names it, the
    // build is on the server before the manifest points at it, and restarted() runs only after the
    // environment is set.
    void SetUp() override {
        test::write_file(appimage, old_build);
        ::chmod(appimage.c_str(), 0755);
        setenv("APPIMAGE", appimage.c_str(), 1);
        // The test executable's own folder plays the mount. The tests where the copy does not run
        // from its single-file build show that APPDIR must hold the running executable.
        setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
        setenv("NIMBREL_UPDATE_URL", server.url("latest.json").c_str(), 1);
        // The same key pair signs in sign() and offer(), so the default offer verifies. Tests
        // switch to another key, or to an empty one, to reach the refusals.
        setenv("NIMBREL_UPDATE_PUBKEY", keys.public_key_line().c_str(), 1);
        server.put("nimbrel-1.0.13.AppImage", new_build);
        // The default offer is a good update. Tests that expect a failure change only one thing
        // about it.
        offer("1.0.13", sign(new_build));
        restarted();
    }
    // Unsets every variable any test sets, including the low-speed time that only the stalled test
    // uses, so no setting leaks into the next test in the same process.
    void TearDown() override {
        for (const char* name : {"APPIMAGE", "APPDIR", "NIMBREL_UPDATE_URL", "NIMBREL_UPDATE_PUBKEY",
                                 "NIMBREL_UPDATE_LOW_SPEED_TIME"})
            unsetenv(name);
    }

    // `build` signed the release's way, as 1.0.13 for this platform.
    std::string sign(const std::string& build, bool legacy = false) {
        // The comment is always identity("1.0.13"), whatever version a test offers. legacy
        // switches between the two signature forms that GoodUpdate installs.
        return keys.sign(build, legacy, identity("1.0.13"));
    }

    // The state of a newly started program. A restart leaves the git lock of
    // the old state taken for good, as the process it belonged to is gone.
    void restarted() {
        // A new client and AppState over the same database file. Settings such as the installed
        // version survive this, while the git lock belongs to the new state and starts free.
        auto http = new_http_client();
        ASSERT_TRUE(http.ok());
        state = std::make_shared<AppState>(env.nimbrel_data() / "nimbrel.db", *http, Config{}, host);
    }

    // False while the git lock is taken (by any thread).
    bool git_lock_free() {
        // The probe runs on another thread, so a hold by the calling thread still reads as taken.
        // get() waits for the answer.
        return std::async(std::launch::async, [this] {
                   if (!state->git_lock.try_lock()) return false;
                   // A successful try is undone at once, so the probe leaves the lock as it found
                   // it.
                   state->git_lock.unlock();
                   return true;
               }).get();
    }

    // Replaces latest.json. With empty notes the key is left out, and update_check then answers
    // "notes":"".
    void offer(const std::string& version, const std::string& signature, const std::string& notes = "Arreglos",
               const std::string& build_name = "nimbrel-1.0.13.AppImage") {
        Json m = Json::object();
        m["version"] = version;
        if (!notes.empty()) m["notes"] = notes;
        m["pub_date"] = "2026-12-01T10:00:00Z";
        // Only this platform is listed, so a build meant for another system can only be told apart
        // by its signature comment.
        m["platforms"][update_platform()] = {{"url", server.url(build_name)}, {"signature", signature}};
        server.put("latest.json", json_dump(m));
    }

    // Any file an install leaves in the build's folder besides the build itself shows up here.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(appimage.parent_path()))
            if (e.path() != appimage) names.push_back(e.path().filename().string());
        return names;
    }

    // The three signs that an attempt changed nothing: the same bytes, no extra file and no
    // restart requested. The restart check counts since the fixture began, so it only holds before
    // any successful install.
    void expect_old_build_kept() {
        EXPECT_EQ(test::read_file(appimage), old_build);
        EXPECT_EQ(leftovers(), std::vector<std::string>());
        EXPECT_EQ(host->restart_count(), 0);
    }

    // The events sent to the page, "name payload", in order.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // For example, "update-status {...}": the name, one space, then the payload as dumped.
        for (const auto& e : host->events()) out.push_back(e.name + " " + json_dump(e.payload));
        return out;
    }
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        // The title and the body, joined by " | ".
        for (const auto& n : host->notifications()) out.push_back(n.title + " | " + n.body);
        return out;
    }

    // The start-up check, at once; answers what it wrote on standard error.
    std::string run_auto_update() {
        // The zero delay makes the start-up check run at once. Standard error is captured around
        // the whole task, so any message it writes is returned.
        testing::internal::CaptureStderr();
        block_on(auto_update(state, std::chrono::milliseconds(0)));
        return testing::internal::GetCapturedStderr();
    }

    // Counts only requests for the build, not for the manifest, summed over the whole test.
    int downloads() {
        int n = 0;
        for (const auto& r : server.requests()) n += r.path == "/nimbrel-1.0.13.AppImage";
        return n;
    }

    // Members are built in declaration order, and keys, server and appimage all use env.root(), so
    // env has to stay first.
    TempEnv env;
    MinisignKeys keys{env.root() / "claves"};
    UpdateServer server{env.root() / "servidor"};
    fs::path appimage = env.root() / "apps" / "Nimbrel.AppImage";
    // The bytes that every failed attempt must leave in place.
    const std::string old_build = "versión 1.0.12\n";
    // The 300000 extra bytes make the download span hundreds of server chunks, so percents can
    // rise step by step, and they give the tampering test an offset, 150000, well inside the body.
    std::string new_build = "versión 1.0.13\n" + std::string(300000, '\x5a');
    // Shared with every AppState that restarted() makes, so events, notifications and restarts are
    // counted across restarts.
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<AppState> state;
};

TEST_F(UpdateWorld, CheckAnswersTheOfferedVersionAndItsNotes) {
    auto info = block_on(update_check(state));
    ASSERT_TRUE(info.ok()) << info.error();
    // current is the running version, available the offered one, and notes come from the manifest.
    EXPECT_EQ(json_dump(*info), R"({"current":"1.0.12","available":"1.0.13","notes":"Arreglos"})");

    offer("1.0.13", sign(new_build), "");
    info = block_on(update_check(state));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(json_dump(*info), R"({"current":"1.0.12","available":"1.0.13","notes":""})");

    // "1.0.3" is older than "1.0.12" but sorts after it as text, so this case also shows that
    // versions are compared by number.
    for (const char* version : {"1.0.12", "1.0.3"}) {
        offer(version, keys.sign(new_build, false, identity(version)));
        info = block_on(update_check(state));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(json_dump(*info), R"({"current":"1.0.12","available":null,"notes":""})") << version;
        // With nothing newer offered, install refuses before it downloads anything.
        auto installed = block_on(update_install(state));
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), "Ya tienes la última versión de Nimbrel.");
    }
    // Checking never downloads nor tells the page anything.
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
    expect_old_build_kept();
    // Every request, manifest or build, names the running version in its user agent.
    for (const auto& r : server.requests()) EXPECT_EQ(r.headers.at("user-agent"), "Nimbrel/1.0.12");
}

TEST_F(UpdateWorld, GoodUpdateIsInstalledOverTheBuildAndRestarts) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
        // Each round starts over: the old file, cleared records, and a new state, because the
        // previous round's install left the git lock taken.
        test::write_file(appimage, old_build);
        host->clear();
        restarted();
        offer("1.0.13", sign(new_build, legacy));

        auto installed = block_on(update_install(state));
        ASSERT_TRUE(installed.ok()) << installed.error();
        // A successful install answers JSON null.
        EXPECT_TRUE(installed->is_null());
        EXPECT_EQ(test::read_file(appimage), new_build);
        struct stat st {};
        ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
        // Only the permission bits are compared: the new build keeps mode 0755 and stays runnable.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(leftovers(), std::vector<std::string>());

        const auto seen = events();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front(), kDownloading0);
        // The last download event reports 100 and comes right before installing.
        EXPECT_EQ(seen[seen.size() - 2], status("downloading", "100", "Descargando Nimbrel 1.0.13…"));
        EXPECT_EQ(seen.back(), kInstalling);
        // After a successful install the git lock stays held, so no git work can start before the
        // restart.
        EXPECT_FALSE(git_lock_free());
        EXPECT_EQ(notifications(), std::vector<std::string>{
                                       "Nimbrel | Actualizando Nimbrel a la versión 1.0.13. Se volverá a abrir solo."});
    }
    // Two rounds give 2: host->clear() between them did not reset the count.
    EXPECT_EQ(host->restart_count(), 2);
    EXPECT_EQ(get_setting(state->store_path, kInstalledUpdateSetting), "1.0.13");
}

TEST_F(UpdateWorld, ProgressOfAKnownLengthRisesInWholePercentsThenInstalling) {
    // About 300016 bytes in 1000-byte chunks means some 300 reads. The percent events still come
    // at most once per whole percent.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"chunk", 1000}});
    ASSERT_TRUE(block_on(update_install(state)).ok());
    const auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    ASSERT_LE(seen.size(), 102u);  // 0, at most one for each of 1..100, installing
    EXPECT_EQ(seen.front(), kDownloading0);
    EXPECT_EQ(seen.back(), kInstalling);
    int last = 0;
    // Skips the first (0) and last (installing) events. Every event between them must be a
    // download event with a higher percent than the one before.
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        const auto payload = json_parse(seen[i].substr(std::string("update-status ").size()));
        ASSERT_TRUE(payload);
        EXPECT_EQ((*payload)["state"], "downloading");
        const int p = (*payload)["percent"].get<int>();
        EXPECT_GT(p, last);
        last = p;
    }
    EXPECT_EQ(last, 100);
}

TEST_F(UpdateWorld, UnknownOrZeroLengthSendsOnlyTheFirstProgressEvent) {
    // Without a Content-Length no percent can be worked out, so only the opening 0 is sent. The
    // install still succeeds.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"length", "none"}, {"chunk", 1000}});
    ASSERT_TRUE(block_on(update_install(state)).ok());
    EXPECT_EQ(events(), (std::vector<std::string>{kDownloading0, kInstalling}));
    EXPECT_EQ(test::read_file(appimage), new_build);

    // "Content-Length: 0" brings no bytes: installing, then the signature fails.
    test::write_file(appimage, old_build);
    // The file goes back to the old build and the records are cleared, so the next checks see only
    // this attempt.
    host->clear();
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"length", "zero"}});
    auto installed = block_on(update_install(state));
    ASSERT_FALSE(installed.ok());
    const std::string m = "No se pudo actualizar Nimbrel: la firma no corresponde al archivo descargado";
    EXPECT_EQ(installed.error(), m);
    // The error event carries the same text the call returns.
    EXPECT_EQ(events(), (std::vector<std::string>{kDownloading0, kInstalling, status("error", "null", m)}));
}

TEST_F(UpdateWorld, EveryBadDownloadLeavesTheOldBuild) {
    std::string tampered = new_build;
    // XOR with 0x20 flips one bit at offset 150000. The tampered body is served in place of the
    // real build, so only the signature can notice.
    tampered[150000] ^= 0x20;
    const std::string good_sig = sign(new_build);
    MinisignKeys stranger(env.root() / "otra");
    struct Case {
        const char* what;
        std::string signature;
        Json script;  // how the build is served; empty = as it is
        std::string error;
        bool installing;  // whether the whole build arrived before the failure
    };
    // The three signature cases fail after the body has arrived, so installing is sent. A 404 or
    // 500 ends the download before that.
    const std::vector<Case> cases = {
        {"tampered byte", good_sig, {{"body", tampered}}, "la firma no corresponde al archivo descargado", true},
        {"another key", stranger.sign(new_build, false, identity("1.0.13")), {}, "la actualización está firmada con otra clave", true},
        {"truncated signature", good_sig.substr(0, good_sig.size() / 2), {},
         "la firma de la actualización está incompleta o mal formada", true},
        {"not found", good_sig, {{"status", 404}}, "el servidor respondió 404 a la descarga", false},
        {"server error", good_sig, {{"status", 500}, {"body", "fallo"}}, "el servidor respondió 500 a la descarga",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->clear();
        offer("1.0.13", c.signature);
        // Cases without a script get the build as it is. The others have the build's path added to
        // their script.
        if (!c.script.empty()) {
            Json s = c.script;
            s["path"] = "/nimbrel-1.0.13.AppImage";
            server.script(s);
        }
        auto installed = block_on(update_install(state));
        ASSERT_FALSE(installed.ok());
        const std::string m = "No se pudo actualizar Nimbrel: " + c.error;
        EXPECT_EQ(installed.error(), m);
        const auto seen = events();
        std::vector<std::string> expected = {kDownloading0};
        if (c.installing) {
            ASSERT_GE(seen.size(), 3u);
            EXPECT_EQ(seen[seen.size() - 2], kInstalling);
        } else {
            // An HTTP failure still sends downloading 0 first, then only the error.
            EXPECT_EQ(seen.size(), 2u);
        }
        EXPECT_EQ(seen.front(), kDownloading0);
        EXPECT_EQ(seen.back(), status("error", "null", m));
        expect_old_build_kept();
    }
}

// Whoever controls the manifest cannot offer an older signed build as a newer
// version, nor another platform's build: the signature names both.
TEST_F(UpdateWorld, SignatureMustNameTheOfferedVersionAndThisPlatform) {
    struct Case {
        const char* what;
        std::string offered;
        std::string comment;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"older build offered as 99.0.0", "99.0.0", identity("1.0.5"),
         "la firma no corresponde a esta versión (está firmada como 1.0.5)"},
        {"another platform's build", "1.0.13", identity("1.0.13", other_platform()),
         "la actualización firmada es para otro sistema"},
        {"comment without version nor platform", "1.0.13", "Nimbrel 1.0.13",
         "la firma no indica la versión de la actualización"},
        {"minisign's own comment", "1.0.13", "", "la firma no indica la versión de la actualización"},
        {"comment without platform", "1.0.13", "version:1.0.13",
         "la firma no indica para qué sistema es la actualización"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->clear();
        // A new state for each case, since nothing here may depend on what an earlier case left.
        restarted();
        offer(c.offered, keys.sign(new_build, false, c.comment));
        auto installed = block_on(update_install(state));
        ASSERT_FALSE(installed.ok());
        const std::string m = "No se pudo actualizar Nimbrel: " + c.error;
        EXPECT_EQ(installed.error(), m);
        const auto seen = events();
        ASSERT_GE(seen.size(), 3u);
        // The events name the offered version, not the signed one. The comment is checked after
        // installing is sent, so the check happens only once the build has arrived.
        EXPECT_EQ(seen[seen.size() - 2],
                  status("installing", "null", "Instalando Nimbrel " + c.offered + "…", c.offered));
        EXPECT_EQ(seen.back(), status("error", "null", m, c.offered));
        expect_old_build_kept();
        // A refused build is never recorded as installed.
        EXPECT_EQ(get_setting(state->store_path, kInstalledUpdateSetting), std::nullopt);
    }
    // Other words may follow the two the release writes.
    restarted();
    // The check accepts identity("1.0.13") followed by further words.
    offer("1.0.13", keys.sign(new_build, false, identity("1.0.13") + " canal:estable"));
    ASSERT_TRUE(block_on(update_install(state)).ok());
    EXPECT_EQ(test::read_file(appimage), new_build);
}

// An answer without end is cut at a bound of ours, in Spanish, and is never
// held in memory whole.
TEST_F(UpdateWorld, EndlessAnswersEndAtTheirBoundsWithFlatMemory) {
    const std::string check_failed = "No se pudo comprobar si hay una versión nueva de Nimbrel: ";
    const std::string too_large = "No se pudo actualizar Nimbrel: la descarga pasa de 512 MiB, más de lo que puede "
                                  "ocupar una versión";
    // An endless body and endless headers both stop at the manifest's 64 KiB limit.
    for (const char* endless : {"endless", "endless_headers"}) {
        server.script({{"path", "/latest.json"}, {endless, true}, {"chunk", 4096}});
        auto checked = block_on(update_check(state));
        ASSERT_FALSE(checked.ok()) << endless;
        EXPECT_EQ(checked.error(), check_failed + "el aviso de versión del servidor de actualizaciones pasa de 64 KiB")
            << endless;
    }

    // A build without a length, streamed to the disk until the ceiling.
    const std::uint64_t before = test::process_memory_kib("self", "VmRSS");
    // VmHWM is the peak resident size since this reset. Reading it after the install shows the
    // most the download ever held, compared with VmRSS taken before.
    test::reset_peak_memory();
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"endless", true}, {"chunk", 1 << 20}});
    auto installed = block_on(update_install(state));
    const std::uint64_t peak = test::process_memory_kib("self", "VmHWM");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), too_large);
    // 64 * 1024 KiB is 64 MiB, far below the 512 MiB ceiling the download reaches, so the body
    // went to disk rather than memory.
    EXPECT_LT(peak, before + 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    // No installing event, because no complete build ever arrived.
    EXPECT_EQ(events(), (std::vector<std::string>{kDownloading0, status("error", "null", too_large)}));
    expect_old_build_kept();

    // An announced length above the ceiling is refused before its bytes.
    host->clear();
    // 1 << 40 bytes is 1 TiB, far above the 512 MiB ceiling, so the announced length alone is
    // enough to refuse.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"endless", true}, {"announce", 1ull << 40}});
    installed = block_on(update_install(state));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), too_large);
    expect_old_build_kept();
}

// Only the build itself goes to the disk: an error answer, however long,
// keeps a few KiB at most and fails with the usual text, and a redirect hop
// with a body without end leads on to the build.
TEST_F(UpdateWorld, ErrorAnswersToTheDownloadKeepMemoryFlat) {
    const std::uint64_t before = test::process_memory_kib("self", "VmRSS");
    test::reset_peak_memory();
    // An error status with an endless body: the 32 MiB bound below shows the body is not kept.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"status", 500}, {"endless", true}, {"chunk", 1 << 20}});
    auto installed = block_on(update_install(state));
    const std::uint64_t peak = test::process_memory_kib("self", "VmHWM");
    ASSERT_FALSE(installed.ok());
    const std::string m = "No se pudo actualizar Nimbrel: el servidor respondió 500 a la descarga";
    EXPECT_EQ(installed.error(), m);
    EXPECT_LT(peak, before + 32 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_EQ(events(), (std::vector<std::string>{kDownloading0, status("error", "null", m)}));
    expect_old_build_kept();

    server.put("copia.AppImage", new_build);
    // This redirect hop also streams an endless body. It is passed over, and the build at
    // /copia.AppImage is installed.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"redirect", "/copia.AppImage"}, {"endless", true},
                   {"chunk", 1 << 20}});
    installed = block_on(update_install(state));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(appimage), new_build);
}

TEST_F(UpdateWorld, StalledAnswersEndAfterTheLowSpeedTime) {
    // A one-second low-speed time keeps the two stalls short.
    setenv("NIMBREL_UPDATE_LOW_SPEED_TIME", "1", 1);
    const auto started = std::chrono::steady_clock::now();
    // gate holds the answer until open_gate(), so the check waits on a server that sends nothing.
    server.script({{"path", "/latest.json"}, {"gate", true}});
    auto checked = block_on(update_check(state));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(),
              "No se pudo comprobar si hay una versión nueva de Nimbrel: el servidor de actualizaciones no respondió "
              "a tiempo");

    // The build's headers, then nothing.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"gate", true}});
    auto installed = block_on(update_install(state));
    ASSERT_FALSE(installed.ok());
    const std::string m = "No se pudo actualizar Nimbrel: la descarga se interrumpió: el servidor dejó de enviar datos";
    EXPECT_EQ(installed.error(), m);
    EXPECT_EQ(events().back(), status("error", "null", m));
    expect_old_build_kept();
    // Both stalls together finish well under 30 seconds, so both were ended by the one-second
    // setting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Releases the answers the gate still holds.
    server.open_gate();
}

TEST_F(UpdateWorld, RedirectsAreFollowedOnlyToAllowedAddresses) {
    // Plain http anywhere but this machine is refused before it is asked.
    server.script({{"path", "/latest.json"}, {"redirect", "http://actualizaciones.invalid/latest.json"}});
    // Install checks the manifest first, so a manifest redirect fails with the check text.
    auto installed = block_on(update_install(state));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "No se pudo comprobar si hay una versión nueva de Nimbrel: el servidor de "
                                 "actualizaciones redirigió a una dirección no segura");
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"redirect", "http://descargas.invalid/n.AppImage"}});
    installed = block_on(update_install(state));
    ASSERT_FALSE(installed.ok());
    // A build redirect off loopback over plain http is refused with the download text.
    EXPECT_EQ(installed.error(), "No se pudo actualizar Nimbrel: la descarga se redirigió a una dirección no segura");
    expect_old_build_kept();

    // Within the loopback stand-in (plain http is allowed there in test
    // builds), a relative Location included.
    server.put("otro.json", test::read_file(env.root() / "servidor" / "latest.json"));
    server.put("copia.AppImage", new_build);
    // An absolute redirect for the manifest and a relative Location with a 301 for the build. Both
    // are followed on loopback.
    server.script({{"path", "/latest.json"}, {"redirect", server.url("otro.json")}});
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"redirect", "/copia.AppImage"}, {"status", 301}});
    installed = block_on(update_install(state));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(appimage), new_build);
    int copies = 0;
    for (const auto& r : server.requests()) copies += r.path == "/otro.json" || r.path == "/copia.AppImage";
    // Each redirect target was asked exactly once.
    EXPECT_EQ(copies, 2);
}

TEST_F(UpdateWorld, CutConnectionFailsWithoutInstalling) {
    // The connection is cut after 100000 of about 300016 bytes, sent as two 50000-byte chunks.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"cut_after", 100000}, {"chunk", 50000}});
    auto installed = block_on(update_install(state));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(),
              "No se pudo actualizar Nimbrel: falló la descarga: se cortó la conexión con el servidor");
    const auto seen = events();
    EXPECT_EQ(seen.front(), kDownloading0);
    EXPECT_EQ(seen.back(), status("error", "null", installed.error()));
    // A cut body never reaches the installing step.
    for (const auto& e : seen) EXPECT_FALSE(e == kInstalling);
    expect_old_build_kept();
}

TEST_F(UpdateWorld, FailedChecksAnswerTheCheckText) {
    const std::string prefix = "No se pudo comprobar si hay una versión nueva de Nimbrel: ";
    server.put("latest.json", "<html>Mantenimiento</html>");
    // A body that is not a manifest fails both commands with the check text, because install
    // checks first.
    for (auto answer : {block_on(update_check(state)), block_on(update_install(state))}) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), prefix + "el servidor de actualizaciones no devolvió un aviso de versión válido");
    }
    server.script({{"path", "/latest.json"}, {"status", 503}, {"times", 0}});
    auto answer = block_on(update_install(state));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), prefix + "el servidor de actualizaciones respondió 503");

    // The transport's failure in Spanish words, not in its own.
    setenv("NIMBREL_UPDATE_URL", ("https" + server.base_url().substr(4) + "/latest.json").c_str(), 1);
    // An https URL to the plain-http server fails during the secure handshake. The error is
    // reported in Spanish.
    answer = block_on(update_check(state));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), prefix + "no se pudo contactar con el servidor de actualizaciones: no se pudo "
                                       "establecer una conexión segura con el servidor");
    // Restores the working URL so the key case below fails only on the key.
    setenv("NIMBREL_UPDATE_URL", server.url("latest.json").c_str(), 1);

    // A build without a public key cannot check at all.
    setenv("NIMBREL_UPDATE_PUBKEY", "", 1);
    // An empty key stops the check before it asks the server.
    answer = block_on(update_check(state));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), prefix + "esta versión no trae la clave pública que comprueba las actualizaciones");

    // None of these reached a download, so the page heard nothing.
    EXPECT_TRUE(events().empty());
    expect_old_build_kept();
}

// A copy that does not run from its own single-file build (a system package,
// a build tree, or a program started from another single-file program) asks
// the update server nothing: both commands answer that the system's package
// manager updates it, and the start-up check does nothing at all.
TEST_F(UpdateWorld, ACopyNotRunFromItsSingleFileBuildLeavesUpdatesToTheSystem) {
    // APPIMAGE passes on to child processes: started from another single-file
    // program, this one sees that program's file, but does not run inside its
    // mount (APPDIR).
    const fs::path self_dir = fs::read_symlink("/proc/self/exe").parent_path();
    // Our folder's path minus its last character: a name prefix of our folder but not a parent of
    // it. This shows APPDIR is matched as a folder, not as text.
    const std::string sibling_prefix = self_dir.string().substr(0, self_dir.string().size() - 1);
    struct Case {
        const char* what;
        const char* appimage;  // null: unset
        std::optional<std::string> appdir;
    };
    const std::vector<Case> cases = {
        {"no APPIMAGE", nullptr, self_dir.string()},
        {"no APPDIR", appimage.c_str(), std::nullopt},
        {"APPDIR of the other program", appimage.c_str(), appimage.parent_path().string()},
        {"APPDIR only a name prefix of ours", appimage.c_str(), sibling_prefix},
        {"APPDIR the root folder", appimage.c_str(), std::string("/")},
        {"APPDIR missing", appimage.c_str(), (env.root() / "no-existe").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null APPIMAGE or nullopt APPDIR leaves that variable unset for the case. The original
        // value returns when the case's scope ends.
        test::ScopedEnv image("APPIMAGE", c.appimage);
        test::ScopedEnv mount("APPDIR", c.appdir);
        for (auto answer : {block_on(update_check(state)), block_on(update_install(state))}) {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), "Esta instalación se actualiza con el gestor de paquetes del sistema.");
        }
        // The start-up check says nothing when the system's package manager updates this copy.
        EXPECT_EQ(run_auto_update(), "");
    }
    // No case sent even a manifest request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
    expect_old_build_kept();
}

// Where the copy updates itself, the file it would replace is made sure of
// before the notification, any event or the download.
TEST_F(UpdateWorld, AnInstallTargetThatCannotBeReplacedFailsBeforeAnnouncingAnything) {
    struct Case {
        const char* what;
        std::function<void()> arrange, undo;
        std::string failure;  // the start of it
    };
    const fs::path folder = appimage.parent_path();
    const fs::path gone = env.root() / "movido" / "Nimbrel.AppImage";
    std::vector<Case> cases = {
        {"the build was moved away", [&] { setenv("APPIMAGE", gone.c_str(), 1); },
         [&] { setenv("APPIMAGE", appimage.c_str(), 1); },
         "No se pudo actualizar Nimbrel: no se encuentra el archivo del programa (" + gone.string() + ")"},
    };
    // Root may write anywhere: only an ordinary user sees a folder refuse.
    if (::geteuid() != 0)
        cases.push_back({"its folder refuses a new file", [&] { ::chmod(folder.c_str(), 0555); },
                         [&] { ::chmod(folder.c_str(), 0755); },
                         "No se pudo actualizar Nimbrel: no se pudo crear la versión nueva en " + folder.string() +
                             ": no hay permiso de acceso"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both commands run while the case is arranged, and undo() runs before any ASSERT can
        // leave the test, so the folder never stays read-only.
        c.arrange();
        auto installed = block_on(update_install(state));
        const std::string out = run_auto_update();
        c.undo();
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), c.failure);
        // The start-up check writes the same failure as one line, prefixed and ending in a
        // newline.
        EXPECT_EQ(out, "Actualización automática: " + c.failure + "\n");
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
    // Both failures came before any download.
    EXPECT_EQ(downloads(), 0);
    expect_old_build_kept();
}

// Starts update_install on the runtime without waiting for it.
std::future<Result<Json>> start_install(std::shared_ptr<AppState> state) {
    // The promise is shared with the coroutine, which may finish after this function returns.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto future = done->get_future();
    // state and done are passed as parameters, not captured. A coroutine's parameters are copied
    // into its frame, while the captures of a temporary lambda die with it.
    Runtime::instance().spawn([](std::shared_ptr<AppState> s, std::shared_ptr<std::promise<Result<Json>>> d)
                                  -> Task<void> { d->set_value(co_await update_install(s)); }(state, done));
    return future;
}

TEST_F(UpdateWorld, SecondInstallWhileOneRunsIsRefused) {
    // The gated build keeps the first install in its download while the second one is tried.
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"gate", true}});
    auto first = start_install(state);
    // Waits until the first install has asked for the build, so the second one surely overlaps it.
    ASSERT_TRUE(host->wait_until([&] { return downloads() == 1; }));

    auto second = block_on(update_install(state));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Ya se está instalando una actualización de Nimbrel.");

    server.open_gate();
    // Opening the gate lets the first install finish normally.
    auto answer = first.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(host->restart_count(), 1);
    EXPECT_EQ(notifications().size(), 1u);
    const auto seen = events();
    // The refused install sent no events of its own.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kDownloading0), 1);
    EXPECT_EQ(test::read_file(appimage), new_build);

    // Once it is over, another install may run.
    test::write_file(appimage, old_build);
    // A new state frees the git lock the first install left taken. Without it, a second install
    // could not finish.
    restarted();
    ASSERT_TRUE(block_on(update_install(state)).ok());
    EXPECT_EQ(host->restart_count(), 2);
}

TEST_F(UpdateWorld, RestartWaitsForRunningGitWork) {
    // Holds the git lock as a running save would. Download, verification and the installed record
    // can all go ahead, but the restart cannot.
    auto save = state->git_lock.hold((env.home() / "proyectos" / "web").string());  // a save runs
    auto install = start_install(state);
    // Recorded as installed: all that is left is the restart.
    ASSERT_TRUE(host->wait_until([&] { return get_setting(state->store_path, kInstalledUpdateSetting) == "1.0.13"; }));
    EXPECT_EQ(test::read_file(appimage), new_build);
    // The restart may not come while the save runs, however long it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host->restart_count(), 0);
    // Ending the save lets the pending restart happen.
    save.release();

    ASSERT_TRUE(install.get().ok());
    EXPECT_EQ(host->restart_count(), 1);
    // Nothing may start between the request and the desktop's restart.
    EXPECT_FALSE(git_lock_free());
}

TEST_F(UpdateWorld, PageCommandsAnswerThroughTheCommandTable) {
    // Runs a command by its name through the table. The answer arrives through the callback, and
    // future.get() waits for it. dispatch_command returns true for a name it knows.
    auto call = [&](const std::string& name) {
        std::promise<CommandAnswer> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(dispatch_command(state, name, "{}", [&](CommandAnswer a) { answer.set_value(std::move(a)); }));
        return future.get();
    };
    const auto check = call("update_check");
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.body, R"({"current":"1.0.12","available":"1.0.13","notes":"Arreglos"})");
    const auto install = call("update_install");
    EXPECT_TRUE(install.ok) << install.body;
    // The install's JSON null is sent to the page as the body "null".
    EXPECT_EQ(install.body, "null");
    EXPECT_EQ(host->restart_count(), 1);

    restarted();
    // Text that is not a signature is refused, and the page receives the error text as the body.
    offer("1.0.13", "no es una firma");
    const auto refused = call("update_install");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body,
              "No se pudo actualizar Nimbrel: la firma de la actualización está incompleta o mal formada");
}

// The same world as UpdateWorld. It only groups the start-up check's tests under their own name.
class AutoUpdate : public UpdateWorld {};

TEST_F(AutoUpdate, InstallsAnOfferedUpdateWithoutAskingAndSaysNothing) {
    // Nothing is printed on success. The build is replaced and a restart is asked for.
    EXPECT_EQ(run_auto_update(), "");
    EXPECT_EQ(test::read_file(appimage), new_build);
    EXPECT_EQ(host->restart_count(), 1);
    EXPECT_EQ(events().back(), kInstalling);
}

TEST_F(AutoUpdate, NothingOfferedEndsSilently) {
    // The offered version equals the running one, so the check ends without a download or any
    // event.
    offer("1.0.12", keys.sign(new_build, false, identity("1.0.12")));
    EXPECT_EQ(run_auto_update(), "");
    EXPECT_TRUE(events().empty());
    expect_old_build_kept();
}

TEST_F(AutoUpdate, FailuresGoToStandardErrorAsOneLine) {
    // The three failures below each produce one line, and none of them changes the build.
    server.put("latest.json", "no es JSON");
    EXPECT_EQ(run_auto_update(),
              "Actualización automática: No se pudo comprobar si hay una versión nueva de Nimbrel: el servidor de "
              "actualizaciones no devolvió un aviso de versión válido\n");

    offer("1.0.13", sign(new_build));
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"status", 404}});
    EXPECT_EQ(run_auto_update(),
              "Actualización automática: No se pudo actualizar Nimbrel: el servidor respondió 404 a la descarga\n");

    // No server at all.
    setenv("NIMBREL_UPDATE_URL", "http://127.0.0.1:1/latest.json", 1);
    // Nothing listens on loopback port 1, so the connection is refused.
    EXPECT_EQ(run_auto_update(), "Actualización automática: No se pudo comprobar si hay una versión nueva de "
                                 "Nimbrel: no se pudo contactar con el servidor de actualizaciones: el servidor "
                                 "rechazó la conexión\n");
    expect_old_build_kept();
}

TEST_F(AutoUpdate, RollbackOfferedAsNewerIsRefusedAtStartUp) {
    // A build signed as 1.0.5 but offered as 99.0.0 is refused after its download.
    offer("99.0.0", keys.sign(new_build, false, identity("1.0.5")));
    EXPECT_EQ(run_auto_update(), "Actualización automática: No se pudo actualizar Nimbrel: la firma no corresponde "
                                 "a esta versión (está firmada como 1.0.5)\n");
    expect_old_build_kept();
}

TEST_F(AutoUpdate, DoesNotReinstallTheVersionItAlreadyInstalled) {
    // The release 1.0.13 was installed and restarted into, but its build still
    // says 1.0.12: it must not be installed again on every start.
    EXPECT_EQ(run_auto_update(), "");
    ASSERT_EQ(host->restart_count(), 1);
    test::write_file(appimage, old_build);
    host->clear();

    // With 1.0.13 recorded, the start-up check refuses to reinstall it and says so on standard
    // error.
    EXPECT_EQ(run_auto_update(),
              "Actualización automática: La versión 1.0.13 ya se instaló, pero Nimbrel sigue siendo la 1.0.12; no se "
              "vuelve a instalar.\n");
    // Only the first start downloaded the build.
    EXPECT_EQ(downloads(), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(host->restart_count(), 1);
    EXPECT_EQ(test::read_file(appimage), old_build);

    // The user may still install it by hand.
    restarted();
    // A manual install ignores the record: it downloads, installs and restarts again.
    ASSERT_TRUE(block_on(update_install(state)).ok());
    EXPECT_EQ(host->restart_count(), 2);
}

}  // namespace
}  // namespace nimbrel
