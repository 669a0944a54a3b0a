// The desktop program with the real command layer and a real server: desktop
// notifications of the refresh, and quitting without cutting a git job.
#include <gtest/gtest.h>

#include <thread>

#include "ui/ui_fixture.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public UiTest {
protected:
    // Signs in as "ana" and adds ana/<repo> below HOME/Proyectos; answers the project's view.
    Json sign_in_and_add(const std::string& repo) {
        gitea().add_user("ana", "secreto", "Ana Pérez", "ana@example.com");
        gitea().create_repo("ana", repo);
        const auto login = invoke("login", {{"username", "ana"}, {"password", "secreto"}});
        EXPECT_TRUE(login.ok) << login.error;
        const auto parent = env().home() / "Proyectos";
        std::filesystem::create_directories(parent);
        const auto added = invoke("add_project", {{"fullName", "ana/" + repo},
                                                  {"owner", "ana"},
                                                  {"repo", repo},
                                                  {"cloneUrl", gitea().clone_url("ana", repo)},
                                                  {"parent", parent.string()},
                                                  {"reuse", false}});
        EXPECT_TRUE(added.ok) << added.error;
        return added.ok && !added.value.empty() ? added.value.back() : Json();
    }

    // Adding projects comes with the second part of the command layer.
    bool can_add_projects() {
        return invoke("add_project", Json::object()).error != "Esta función aún no está disponible en Nimbrel.";
    }

    Json wait_notifications(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        Json got;
        while (std::chrono::steady_clock::now() < deadline) {
            got = notifications();
            if (got.size() >= count) break;
            std::this_thread::sleep_for(100ms);
        }
        return got;
    }
};

TEST_F(ProgramTest, NewsOnTheServerAreAnnouncedOnceWithTheProjectName) {
    start();
    if (!can_add_projects()) GTEST_SKIP() << "add_project is not built yet";
    const Json project = sign_in_and_add("web");
    ASSERT_FALSE(project.is_null());
    // The first computed status is never announced.
    ASSERT_TRUE(invoke("refresh_now").ok);
    gitea().control("commit", {{"owner", "ana"}, {"name", "web"}, {"files", {{"nuevo.txt", "hola\n"}}}});
    const auto refreshed = invoke("refresh_now");
    ASSERT_TRUE(refreshed.ok) << refreshed.error;
    ASSERT_EQ(refreshed.value.at(0)["status"]["light"], "azul") << refreshed.value.dump();

    const Json got = wait_notifications(1);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["summary"], project["name"]);
    EXPECT_EQ(got[0]["body"], "Hay novedades en el servidor.");
    EXPECT_EQ(got[0]["app"], "Nimbrel");

    const auto again = invoke("refresh_now");  // still azul: nothing new to say
    ASSERT_TRUE(again.ok);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(tray().value("Title", ""), "Nimbrel · Preproducción · 1 proyecto · 1 con novedades");
    EXPECT_EQ(tray().value("IconName", ""), "nimbrel-azul");
}

// The window needs no project and may be started inside one (`abrir` typed
// there): it runs in the home folder, so nothing it or its libraries read
// relative to their folder comes from a project.
TEST_F(ProgramTest, TheWindowRunsInTheHomeFolder) {
    start();
    const auto where = "/proc/" + std::to_string(program_pid()) + "/cwd";
    ASSERT_NE(std::filesystem::current_path(), std::filesystem::canonical(env().home()));
    EXPECT_EQ(std::filesystem::read_symlink(where), std::filesystem::canonical(env().home()));
}

// The chooser speaks Spanish whatever the desktop's language (the tests run
// in C.UTF-8), and starts in the home folder, then where the user chose last.
TEST_F(ProgramTest, FolderChooserAnswersTheChosenFolderOrNull) {
    start();
    const auto folder = env().home() / "Mis proyectos";
    std::filesystem::create_directories(folder);
    const auto dialog = [this] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "guardar tus proyectos"}, "",
                                       program_env());
            if (r.status == 0 && !r.out.empty()) return trim(r.out.substr(0, r.out.find('\n')));
            std::this_thread::sleep_for(100ms);
        }
        return std::string();
    };
    const auto keys = [this](const std::string& window, std::vector<std::string> args) {
        std::vector<std::string> argv = {"xdotool", "windowfocus", "--sync", window};
        run_process(argv, "", program_env());
        argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run_process(argv, "", program_env());
        EXPECT_EQ(r.status, 0) << r.err;
    };

    run_script("window.__picked = undefined; window.nimbrel.invoke('pick_folder', {})"
               ".then((v) => { window.__picked = v; }, (e) => { window.__picked = 'error: ' + e; });");
    std::string id = dialog();
    ASSERT_FALSE(id.empty()) << "no folder chooser";
    const auto shown = invoke("automation_file_chooser");
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(shown.value, (Json{{"title", "¿Dónde quieres guardar tus proyectos?"},
                                 {"accept", "_Elegir"},
                                 {"cancel", "_Cancelar"},
                                 {"folder", env().home().string()}}));
    // A typed "/" opens the location field; keys that arrive before it has
    // the focus are lost on a busy machine, so the rest follows a moment later.
    keys(id, {"type", "/"});
    std::this_thread::sleep_for(700ms);
    keys(id, {"type", "--delay", "20", folder.string().substr(1) + "/"});
    keys(id, {"key", "Return"});
    ASSERT_TRUE(wait_for("return window.__picked !== undefined")) << screenshot("selector").string();
    EXPECT_EQ(run_script("return window.__picked"), folder.string());

    run_script("window.__picked = undefined; window.nimbrel.invoke('pick_folder', {})"
               ".then((v) => { window.__picked = v; }, (e) => { window.__picked = 'error: ' + e; });");
    id = dialog();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(invoke("automation_file_chooser").value.value("folder", ""), folder.string());
    keys(id, {"key", "Escape"});
    ASSERT_TRUE(wait_for("return window.__picked !== undefined"));
    EXPECT_EQ(run_script("return window.__picked"), Json());
}

// Quitting from the tray or from the page while an upload runs.
class QuitTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QuitTest, WaitsForTheRunningGitJobThenEndsWithZero) {
    start();
    if (!can_add_projects()) GTEST_SKIP() << "add_project is not built yet";
    const Json project = sign_in_and_add("web");
    ASSERT_FALSE(project.is_null());
    write_file(std::filesystem::path(project["path"].get<std::string>()) / "informe.txt", "versión final\n");
    gitea().script("POST", "git-receive-pack", 0, "", 3000);  // the upload takes a while
    run_script("window.nimbrel.invoke('save_and_push', {id: arguments[0], message: 'Antes de salir'});",
               Json::array({project["id"]}));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (gitea().requests_matching("POST", "git-receive-pack").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(gitea().requests_matching("POST", "git-receive-pack").empty());

    if (std::string(GetParam()) == "tray") {
        ASSERT_TRUE(tray_click("Salir"));
    } else {
        run_script("window.nimbrel.invoke('quit_app', {});");
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(program_running()) << "ended while the upload ran";
    EXPECT_EQ(program_exit_code(30s), std::optional<int>(0)) << program_stderr();

    const auto log = run_process({"git", "--git-dir", (gitea().root() / "ana" / "web.git").string(), "log",
                                  "-1", "--format=%s", "main"});
    EXPECT_EQ(log.out, "Antes de salir\n") << log.err;
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest, ::testing::Values("tray", "page"));

}  // namespace
}  // namespace nimbrel::test
