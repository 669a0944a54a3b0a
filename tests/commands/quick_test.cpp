// Commands answered at once: settings, session, application information, the
// project list and its removal, the folder opener, the pending count, quitting.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/app_info.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

// No project is configured. The tests that need projects set them up themselves.
CommandWorldOptions no_project() {
    CommandWorldOptions options;
    options.with_project = false;
    return options;
}

TEST(QuickCommands, SettingsAcceptOnlyTheChoicesAndPersist) {
    CommandWorld world(no_project());
    // These are the allowed refresh intervals in minutes. The default is 2, and 0 is one of the
    // choices.
    const Json choices = Json::array({0, 1, 2, 5, 10, 15, 30});
    EXPECT_EQ(answer_value(world.call("get_settings")), (Json{{"refreshMinutes", 2}, {"refreshChoices", choices}}));

    // 3 is not a choice, so it is refused with a fixed text and the stored value stays 2.
    auto refused = world.call("set_settings", Json{{"refreshMinutes", 3}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, "Intervalo no válido.");
    EXPECT_EQ(answer_value(world.call("get_settings"))["refreshMinutes"], 2);

    EXPECT_EQ(answer_value(world.call("set_settings", Json{{"refreshMinutes", 0}})),
              (Json{{"refreshMinutes", 0}, {"refreshChoices", choices}}));
    EXPECT_EQ(answer_value(world.call("get_settings"))["refreshMinutes"], 0);
    // The accepted value reaches the store on disk, as open_store reads it back.
    EXPECT_EQ(open_store(world.state()->store_path).refresh_minutes, std::optional<std::uint32_t>(0));
}

TEST(QuickCommands, SessionAndApplicationInformation) {
    CommandWorld world(no_project());
    const Json session = answer_value(world.call("get_session"));
    EXPECT_EQ(session, (Json{{"url", world.gitea().base_url()}, {"username", "ana"}, {"fullName", "Ana Prueba"}}));
    // Key order matters: the dump must print url, username and fullName in that order.
    EXPECT_EQ(session.dump(), R"({"url":")" + world.gitea().base_url() + R"(","username":"ana","fullName":"Ana Prueba"})");

    const Json info = answer_value(world.call("app_info"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    // The keys must come in exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "built", "os"}));
    EXPECT_EQ(info["version"], "1.0.12");
    EXPECT_EQ(info["os"], "linux");
    // commit is a seven-character text, and built is a count of seconds larger than 1600000000.
    EXPECT_EQ(info["commit"].get<std::string>().size(), 7u);
    EXPECT_GT(info["built"].get<std::int64_t>(), 1600000000);

    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // In these cases only the ten-digit string parses. Nine or eleven digits, a non-digit, empty
    // text and a leading plus all give 0.
    for (const auto& c : {Case{"1765640000", 1765640000}, Case{"176564000", 0}, Case{"17656400000", 0},
                          Case{"17656x0000", 0}, Case{"", 0}, Case{"+765640000", 0}}) {
        EXPECT_EQ(build_time_seconds(c.text), c.seconds) << c.text;
    }
}

TEST(QuickCommands, RemoveProjectRecordsSavesAndAnnounces) {
    CommandWorld world(no_project());
    const Project a = world.missing_project("a");
    const Project b = world.missing_project("b");
    world.set_projects({a, b});
    {
        // A cached status for a is seeded under status_lock so the test can check that removal
        // clears it.
        std::lock_guard lock(world.state()->status_lock);
        world.state()->status_cache["equipo/a"] = unavailable_status("x");
    }

    // Removal answers the remaining list, saves it to the store, drops a's cached status and
    // announces projects-changed with that same list.
    const Json left = answer_value(world.call("remove_project", Json{{"id", "equipo/a"}}));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "equipo/b");
    EXPECT_EQ(open_store(world.state()->store_path).projects, std::vector<Project>{b});
    EXPECT_EQ(world.state()->status_cache.count("equipo/a"), 0u);
    auto changed = world.host().events_named("projects-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, left);

    // An id that is not configured is still recorded and answers the same list.
    EXPECT_EQ(answer_value(world.call("remove_project", Json{{"id", "nadie/nada"}})), left);
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["tipo"], "proyecto_quitado");
    EXPECT_EQ(events[0]["proyecto"], "equipo/a");
    EXPECT_EQ(events[1]["proyecto"], "nadie/nada");
    // Each event carries the signed-in user's name.
    EXPECT_EQ(events[1]["usuario"], "ana");
}

TEST(QuickCommands, OpenFolderStartsTheOpenerWithoutWaiting) {
    CommandWorld world(no_project());
    const Project p = world.missing_project("web");
    world.set_projects({p});
    const fs::path bin = world.env().root() / "bin";
    const fs::path seen = world.env().root() / "abierto.txt";
    const fs::path where = world.env().root() / "donde.txt";
    fs::create_directories(bin);
    // This opener, placed first in PATH, writes its resolved working folder and its first argument
    // to files, showing how it was started.
    write_file(bin / "xdg-open", "#!/bin/sh\npwd -P > '" + where.string() + "'\nprintf '%s' \"$1\" > '" +
                                     seen.string() + "'\n");
    // owner_all makes the script executable.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    // The answer is null before the opener has finished, so the test waits for the file it writes.
    EXPECT_EQ(world.call("open_folder", Json{{"id", "equipo/web"}}).body, "null");
    EXPECT_TRUE(world.host().wait_until([&] { return fs::exists(seen) && read_file(seen) == p.path; }));
    // In the home folder, whatever folder the program runs in: the opener
    // reads launchers relative to its own.
    EXPECT_EQ(read_file(where), fs::canonical(world.env().home()).string() + "\n");

    auto unknown = world.call("open_folder", Json{{"id", "equipo/otro"}});
    EXPECT_EQ(unknown.body, "No se encuentra el proyecto.");

    // With PATH naming only an empty folder no opener is found, and the call fails with a Spanish
    // prefix followed by the reason.
    setenv("PATH", (world.env().root() / "vacio").c_str(), 1);
    auto broken = world.call("open_folder", Json{{"id", "equipo/web"}});
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.body.starts_with("No se pudo abrir la carpeta: ")) << broken.body;
}

// An opener named like the desktop's in the folder the program runs in never
// starts: an empty or relative PATH entry names that folder.
TEST(QuickCommands, OpenFolderStartsOnlyAnOpenerFromAnAbsoluteFolder) {
    CommandWorld world(no_project());
    const Project p = world.missing_project("web");
    world.set_projects({p});
    const fs::path bin = world.env().root() / "bin";
    const fs::path here = world.env().root() / "aqui";
    const fs::path seen = world.env().root() / "abierto.txt";
    const fs::path planted_ran = world.env().root() / "plantado.txt";
    fs::create_directories(bin);
    fs::create_directories(here);
    const fs::path seen_path = world.env().root() / "path.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$PATH\" > '" + seen_path.string() + "'\nprintf '%s' \"$1\" > '" +
                                     seen.string() + "'\n");
    // This second opener sits in the working folder and only leaves a mark file if it runs.
    write_file(here / "xdg-open", "#!/bin/sh\n: > '" + planted_ran.string() + "'\n");
    for (const fs::path& opener : {bin / "xdg-open", here / "xdg-open"}) fs::permissions(opener, fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    const fs::path old_cwd = fs::current_path();
    // The working folder becomes the planted opener's folder, and it is restored after the last
    // call.
    fs::current_path(here);
    // Two PATH forms that name the working folder: an empty entry before bin, and '.' before bin.
    for (const std::string& entries : {":" + bin.string(), ".:" + bin.string()}) {
        SCOPED_TRACE(entries);
        fs::remove(seen);
        setenv("PATH", entries.c_str(), 1);
        const auto answer = world.call("open_folder", Json{{"id", "equipo/web"}});
        setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(answer.body, "null");
        EXPECT_TRUE(world.host().wait_until([&] { return fs::exists(seen) && read_file(seen) == p.path; }));
        EXPECT_FALSE(fs::exists(planted_ran));
        // Nor does anything the opener starts by name.
        EXPECT_EQ(read_file(seen_path), bin.string());
    }
    // Only the planted one there: nothing starts, and the words are Spanish.
    setenv("PATH", ":", 1);
    const auto none = world.call("open_folder", Json{{"id", "equipo/web"}});
    setenv("PATH", old_path.c_str(), 1);
    fs::current_path(old_cwd);
    // The whole text is fixed, the reason included.
    EXPECT_EQ(none.body, "No se pudo abrir la carpeta: no existe la carpeta o el archivo");
    EXPECT_FALSE(fs::exists(planted_ran));
}

TEST(QuickCommands, PendingCountAndListProjects) {
    CommandWorld world;
    EXPECT_EQ(world.call("pending_count").body, "0");
    {
        std::lock_guard lock(world.state()->pending_lock);
        // Three default entries are enough, because the count follows the size of pending_reviews.
        world.state()->pending_reviews.resize(3);
    }
    EXPECT_EQ(world.call("pending_count").body, "3");

    const Json views = answer_value(world.call("list_projects"));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]["id"], "equipo/web");
    // No status has been cached yet, so it is null. Listing sends no events.
    EXPECT_TRUE(views[0]["status"].is_null());
    EXPECT_TRUE(world.host().events().empty());
}

TEST(QuickCommands, QuitAnswersAtOnceAndEndsOnceNoGitWorkRuns) {
    CommandWorld world(no_project());
    // Holding the git lock on a project path plays the part of a save that is running.
    auto save = world.state()->git_lock.hold((world.env().home() / "proyectos" / "web").string());  // a save runs
    EXPECT_EQ(world.call("quit_app").body, "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the quit has still not happened, because the lock is still held.
    EXPECT_EQ(world.host().quit_count(), 0);
    save.release();
    // Releasing the lock lets the quit go ahead, exactly once.
    EXPECT_TRUE(world.host().wait_until([&] { return world.host().quit_count() == 1; }));
}

}  // namespace
}  // namespace nimbrel::test
