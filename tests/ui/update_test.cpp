// The self-update as the user meets it in the window: the start-up check, the
// check in the settings ("Acerca de"), the banner, and an install over a
// single-file build that ends in the new build running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "services/update.h"
#include "support/update_server.h"
#include "ui/page_steps.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// A signed-in window whose update server is a test one; the key pair signs
// the builds it offers.
class UpdateUiTest : public PageTest {
protected:
    void start_with_updates(std::map<std::string, std::string> extra_env = {}) {
        extra_env["NIMBREL_UPDATE_URL"] = server.url("latest.json");
        extra_env["NIMBREL_UPDATE_PUBKEY"] = keys.public_key_line();
        UiOptions options;
        options.env = std::move(extra_env);
        start(options);
        gitea().add_user("ana", "secreto", "Ana Pérez", "ana@example.com");
        sign_in("ana", "secreto");
    }

    // The manifest offers `version`, built from `build` and signed with `signature`.
    void offer(const std::string& version, const std::string& build, const std::string& signature) {
        server.put("nimbrel-" + version + ".AppImage", build);
        Json m = Json::object();
        m["version"] = version;
        m["notes"] = "Arreglos";
        m["platforms"][update_platform()] = {{"url", server.url("nimbrel-" + version + ".AppImage")},
                                             {"signature", signature}};
        server.put("latest.json", json_dump(m));
    }
    // Signed the release's way: the trusted comment names version and platform.
    void offer_signed(const std::string& version, const std::string& build) {
        offer(version, build, keys.sign(build, false, identity(version)));
    }
    static std::string identity(const std::string& version) {
        return "version:" + version + " platform:" + update_platform();
    }

    // The program runs from a single-file build, as its runtime starts it: a
    // file that starts the program with APPIMAGE naming that file and APPDIR
    // the folder that holds the running executable. Answers that environment.
    std::map<std::string, std::string> run_from_image(const std::string& content) {
        write_file(image, content);
        ::chmod(image.c_str(), 0755);
        return {{"APPIMAGE", image.string()},
                {"APPDIR", std::filesystem::path(NIMBREL_PROGRAM_PATH).parent_path().string()},
                {"NIMBREL_UI_PROGRAM", image.string()}};
    }

    std::uint64_t program_kib(std::string_view field) {
        return process_memory_kib(std::to_string(program_pid()), field);
    }

    // The start-up check has had its answer: from now on only the page asks.
    void wait_for_startup_check() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : server.requests())
                if (r.path == "/latest.json") return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the program never checked for updates\n" << program_stderr();
    }

    void open_about() {
        click(".head-actions [data-act=settings]");
        ASSERT_TRUE(wait_for("return !!document.querySelector('#settings-form [data-section=acerca]')"));
        click("#settings-form [data-section=acerca]");
        ASSERT_TRUE(wait_for("return !!document.querySelector('#update-check')"));
    }

    // Clicks "Buscar actualizaciones" and answers the result line once the check is over.
    std::string check_in_settings() {
        click("#update-check");
        const bool over = wait_for(
            "const r = document.querySelector('#update-result');"
            "const b = document.querySelector('#update-check');"
            "return !!r && r.textContent !== 'Comprobando…' && (!b || !b.disabled);",
            60s);
        EXPECT_TRUE(over) << "the check never ended";
        return run_script("return document.querySelector('#update-result').innerHTML").get<std::string>();
    }

    Json banner() {
        return run_script(
            "const b = document.querySelector('.update-banner');"
            "if (!b) return null;"
            "const bar = b.querySelector('.bar > span');"
            "const bold = b.querySelector('strong');"
            "const close = b.querySelector('button.ghost[data-act=dismiss-update]');"
            "return {classes: b.className, text: b.textContent, bold: bold ? bold.textContent : null,"
            "  bar: bar ? bar.style.width : null, spinner: !!b.querySelector('.spinner'),"
            "  close: close ? close.textContent : null};");
    }

    // The error banner shows `message` with its close button; "Cerrar" removes it.
    void expect_error_banner_then_close(const std::string& message) {
        ASSERT_TRUE(wait_for("return !!document.querySelector('.update-banner.error')", 60s)) << program_stderr();
        const Json b = banner();
        EXPECT_EQ(b["classes"], "update-banner error");
        EXPECT_EQ(b["text"], message + "Cerrar");
        EXPECT_EQ(b["close"], "Cerrar");
        click(".update-banner [data-act=dismiss-update]");
        EXPECT_TRUE(wait_for("return !document.querySelector('.update-banner')"));
    }

    UpdateServer server{env().root() / "actualizaciones"};
    MinisignKeys keys{env().root() / "claves"};
    const std::string build = "#!/bin/sh\nexit 0\n";
    const std::filesystem::path image = env().root() / "apps" / "Nimbrel.AppImage";
    const std::string image_build = "#!/bin/sh\nexec '" + std::string(NIMBREL_PROGRAM_PATH) + "' \"$@\"\n";
};

TEST_F(UpdateUiTest, StartUpCheckFailureShowsTheErrorBannerAndTheStderrLine) {
    std::string tampered = build;
    tampered[2] = '?';
    offer("1.0.13", tampered, keys.sign(build, false, identity("1.0.13")));
    // The start-up check waits for the sign-in: a repaint at its news would
    // empty the sign-in form while it is being filled in.
    server.script({{"path", "/latest.json"}, {"gate", true}});
    start_with_updates(run_from_image(image_build));
    server.open_gate();
    const std::string message = "No se pudo actualizar Nimbrel: la firma no corresponde al archivo descargado";
    expect_error_banner_then_close(message);
    EXPECT_NE(program_stderr().find("Actualización automática: " + message + "\n"), std::string::npos)
        << program_stderr();
    EXPECT_TRUE(program_running());
    EXPECT_EQ(read_file(image), image_build);
}

// Whoever controls the manifest offers an older signed build as 99.0.0, then
// a build without end: the program refuses both, keeps its file and runs on
// without its memory growing with the download.
TEST_F(UpdateUiTest, RollbackAndEndlessBuildLeaveTheBuildAndTheProgramRunning) {
    offer("99.0.0", build, keys.sign(build, false, identity("1.0.5")));
    server.script({{"path", "/latest.json"}, {"gate", true}});
    start_with_updates(run_from_image(image_build));
    const int pid = program_pid();
    server.open_gate();
    const std::string rollback =
        "No se pudo actualizar Nimbrel: la firma no corresponde a esta versión (está firmada como 1.0.5)";
    expect_error_banner_then_close(rollback);
    EXPECT_NE(program_stderr().find("Actualización automática: " + rollback + "\n"), std::string::npos)
        << program_stderr();
    EXPECT_EQ(read_file(image), image_build);

    offer_signed("1.0.13", build);
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"endless", true}, {"chunk", 1 << 20}});
    open_about();
    EXPECT_EQ(check_in_settings(), "Hay una versión nueva: <strong>1.0.13</strong>.");
    const std::uint64_t before = program_kib("VmRSS");
    click("#update-now");
    const std::string endless =
        "No se pudo actualizar Nimbrel: la descarga pasa de 512 MiB, más de lo que puede ocupar una versión";
    EXPECT_TRUE(wait_toast(endless)) << program_stderr();
    const std::uint64_t peak = program_kib("VmHWM");
    EXPECT_LT(peak, before + 128 * 1024) << "peak " << peak << " KiB, before the download " << before << " KiB";

    EXPECT_EQ(read_file(image), image_build);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(image.parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Nimbrel.AppImage"});
    EXPECT_TRUE(program_running());
    EXPECT_EQ(program_pid(), pid);
}

TEST_F(UpdateUiTest, SettingsCheckReportsWhatTheServerOffers) {
    offer_signed("1.0.12", build);
    start_with_updates(run_from_image(image_build));
    wait_for_startup_check();
    open_about();
    EXPECT_EQ(text("#update-check"), "Buscar actualizaciones");

    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"same version", [] {}, "Tienes la última versión (1.0.12)."},
        {"older version", [&] { offer_signed("1.0.9", build); }, "Tienes la última versión (1.0.12)."},
        {"server down",
         [&] { server.script({{"path", "/latest.json"}, {"status", 503}}); },
         "No se pudo comprobar si hay una versión nueva de Nimbrel: el servidor de actualizaciones respondió 503"},
        {"not a manifest",
         [&] { server.put("latest.json", "<html>Mantenimiento</html>"); },
         "No se pudo comprobar si hay una versión nueva de Nimbrel: el servidor de actualizaciones no devolvió un "
         "aviso de versión válido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        EXPECT_EQ(check_in_settings(), c.result);
        EXPECT_TRUE(run_script("return !!document.querySelector('#update-check') && "
                               "!document.querySelector('#update-now')") == Json(true));
    }

    // A newer version: the button becomes "Actualizar ahora". Its build does
    // not match its signature, so the install fails, says why and leaves the
    // program's file alone.
    std::string tampered = build;
    tampered[2] = '?';
    offer("1.0.13", tampered, keys.sign(build, false, identity("1.0.13")));
    EXPECT_EQ(check_in_settings(), "Hay una versión nueva: <strong>1.0.13</strong>.");
    EXPECT_TRUE(run_script("return !document.querySelector('#update-check')") == Json(true));
    EXPECT_EQ(text("#update-now"), "Actualizar ahora");
    EXPECT_TRUE(run_script("return document.querySelector('#update-now').className") == Json("primary"));
    click("#update-now");
    EXPECT_TRUE(wait_for("return !document.querySelector('#settings-form')"));
    // The failure shows twice: as an error message line and in the banner.
    const std::string failed = "No se pudo actualizar Nimbrel: la firma no corresponde al archivo descargado";
    EXPECT_TRUE(wait_toast(failed)) << program_stderr();
    EXPECT_EQ(run_script("return document.getElementById('toast').className"), "toast error");
    expect_error_banner_then_close(failed);
    EXPECT_TRUE(program_running());
    EXPECT_EQ(read_file(image), image_build);
}

// Run from its build tree, as a system package runs it, the program leaves
// updates to the system's package manager: the start-up check does nothing
// even with a newer version offered, and the settings say so in one sentence.
TEST_F(UpdateUiTest, NotRunFromItsSingleFileBuildTheSystemUpdatesIt) {
    offer_signed("1.0.13", build);
    const auto started = std::chrono::steady_clock::now();
    start_with_updates();
    // Past the start-up check's wait, with time to spare.
    std::this_thread::sleep_until(started + 6s);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(notifications().empty()) << json_dump(notifications());
    EXPECT_TRUE(banner().is_null());
    EXPECT_EQ(program_stderr().find("Actualización automática"), std::string::npos) << program_stderr();

    open_about();
    EXPECT_EQ(check_in_settings(), "Esta instalación se actualiza con el gestor de paquetes del sistema.");
    EXPECT_TRUE(run_script("return !!document.querySelector('#update-check') && "
                           "!document.querySelector('#update-now')") == Json(true));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateUiTest, InstallFromTheSettingsReplacesTheSingleFileBuildAndStartsIt) {
    // The single-file build: like the real one, a file that starts the
    // program with APPIMAGE naming it. The new build only leaves a mark.
    const auto dir = image.parent_path();
    const std::string& old_build = image_build;
    const auto mark = env().root() / "nueva-version";
    const std::string new_build = "#!/bin/sh\necho \"$APPIMAGE\" > '" + mark.string() + "'\nexit 42\n";

    offer_signed("1.0.12", old_build);
    start_with_updates(run_from_image(old_build));
    wait_for_startup_check();
    // The build is held back until the banner has been seen.
    offer_signed("1.0.13", new_build);
    server.script({{"path", "/nimbrel-1.0.13.AppImage"}, {"gate", true}});
    open_about();
    EXPECT_EQ(check_in_settings(), "Hay una versión nueva: <strong>1.0.13</strong>.");
    click("#update-now");

    ASSERT_TRUE(wait_for("return !!document.querySelector('.update-banner')", 30s)) << program_stderr();
    EXPECT_TRUE(run_script("return !document.querySelector('#settings-form')") == Json(true));
    const Json b = banner();
    EXPECT_EQ(b["classes"], "update-banner");
    EXPECT_EQ(b["bold"], "Descargando Nimbrel 1.0.13… 0 %");
    EXPECT_EQ(b["text"], "Descargando Nimbrel 1.0.13… 0 % Nimbrel se cerrará y se volverá a abrir solo.");
    EXPECT_EQ(b["bar"], "0%");
    EXPECT_EQ(b["spinner"], false);
    EXPECT_TRUE(b["close"].is_null());
    const Json shown = notifications();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back()["summary"], "Nimbrel");
    EXPECT_EQ(shown.back()["body"], "Actualizando Nimbrel a la versión 1.0.13. Se volverá a abrir solo.");
    EXPECT_EQ(read_file(image), old_build);

    server.open_gate();
    // The program put the new build in place of the old one and became it.
    EXPECT_EQ(program_exit_code(60s), std::optional<int>(42)) << program_stderr();
    EXPECT_EQ(read_file(image), new_build);
    EXPECT_EQ(read_file(mark), image.string() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Nimbrel.AppImage"});
}

}  // namespace
}  // namespace nimbrel::test
