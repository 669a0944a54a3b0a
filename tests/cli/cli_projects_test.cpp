// The project and day-to-day subcommands against real working copies and a
// real server repository: exact output, exit codes and recorded events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "git/operations.h"
#include "support/gitea_server.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

const std::string kPad = "  " + std::string(24, ' ') + " ";

// The last commit's subject on the server's main branch.
std::string server_subject(CliWorld& world, const std::string& branch = "main") {
    return trim(GitFixture::plain_git(world.git().server(), {"log", "-1", "--format=%s", branch}));
}

TEST(CliProjects, ProyectosWithoutProjectsPrintsTheHint) {
    CliWorldOptions options;
    options.with_project = false;
    CliWorld world(options);
    for (const char* word : {"proyectos", "LISTA", "estado"}) {
        const auto r = world.run({word});
        expect_success(r);
        EXPECT_EQ(r.out, "No tienes proyectos. Añádelos desde la ventana de Nimbrel (nimbrel abrir).\n");
    }
}

TEST(CliProjects, ProyectosListsEveryProjectInColumns) {
    CliWorld world;
    const Project lost = world.missing_project("informes-mensuales-de-ventas");  // longer than its column
    world.set_projects({world.web_project(), lost});

    const auto r = world.run({"proyectos"});
    expect_success(r);
    const std::string web = world.git().folder();
    EXPECT_EQ(r.out, "Comprobando con el servidor…\n\n"
                     "  web                      Al día                     principal\n" +
                         kPad + "Todo al día\n" + kPad + web + "\n\n" +
                         "  informes-mensuales-de-ventas Sin conexión               principal\n" + kPad +
                         "No se encuentra el proyecto en " + lost.path + "\n" + kPad + lost.path + "\n\n");
}

TEST(CliProjects, EstadoOnTheDefaultBranchWithoutVersion) {
    CliWorld world;
    const auto r = world.run({"comprobar"}, "", {}, world.git().project());
    expect_success(r);
    EXPECT_EQ(r.out, "web  (equipo/web)\n"
                     "  Carpeta:  " + world.git().folder() + "\n"
                     "  Estado:   Al día — Todo al día\n"
                     "  Dónde:    principal\n"
                     "\n"
                     "Qué puedes hacer ahora:\n"
                     "  nimbrel publicar               Publica una nueva versión para poder lanzar acciones.\n"
                     "  nimbrel versiones-trabajo      Lista, crea o cambia de versión de trabajo.\n");
}

TEST(CliProjects, EstadoFollowsVersionsAndLights) {
    CliWorld world;
    auto& git = world.git();
    git.server_git({"tag", "-a", "v1.2.0", "-m", "v1.2.0"});
    git.server_git({"push", "--quiet", "origin", "v1.2.0"});

    auto r = world.run({"estado"}, "", {}, git.project());
    expect_success(r);
    EXPECT_NE(r.out.find("  Dónde:    principal, versión publicada v1.2.0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(
        r.out, "Qué puedes hacer ahora:\n"
               "  nimbrel acciones               Lista las acciones que puedes lanzar sobre la versión v1.2.0.\n"
               "  nimbrel lanzar \"<acción>\"      Lanza una acción.\n"
               "  nimbrel versiones-trabajo      Lista, crea o cambia de versión de trabajo.\n"))
        << r.out;

    for (int i = 0; i < 3; ++i) git.server_commit("n" + std::to_string(i) + ".txt", "x\n");
    git.git_out({"fetch", "--quiet", "origin"});
    git.git_out({"merge", "--quiet", "--ff-only", "origin/main"});
    r = world.run({"estado", "-p", "WEB"});
    expect_success(r);
    EXPECT_NE(r.out.find("  Dónde:    principal, versión publicada v1.2.0 + 3 cambio(s) sin publicar\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  nimbrel publicar  "), std::string::npos) << r.out;

    git.write("nuevo.txt", "mío\n");
    r = world.run({"estado"});
    expect_success(r);
    EXPECT_NE(r.out.find("  Estado:   Cambios sin subir — "), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(r.out, "Qué puedes hacer ahora:\n"
                                 "  nimbrel subir                  Sube tus cambios al servidor.\n"
                                 "  nimbrel versiones-trabajo      Lista, crea o cambia de versión de trabajo.\n"))
        << r.out;
}

TEST(CliProjects, EstadoOnAWorkingVersionBehindTheDefaultBranch) {
    CliWorld world;
    auto& git = world.git();
    git.server_commit("informe.txt", "v1\n", "informe", "mejora");
    git.git_out({"fetch", "--quiet", "origin"});
    git.git_out({"switch", "--quiet", "mejora"});
    git.server_commit("base.txt", "nuevo\n", "en la principal");

    const auto r = world.run({"estado"});
    expect_success(r);
    EXPECT_NE(r.out.find("  Dónde:    versión de trabajo «mejora»\n"
                         "  La principal tiene 1 novedad(es) que no tienes: nimbrel traer-novedades\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ends_with(r.out,
                          "Qué puedes hacer ahora:\n"
                          "  nimbrel solicitar-revision     Pide que revisen tus cambios para integrarlos.\n"
                          "  nimbrel traer-novedades        Trae las novedades de la principal.\n"
                          "  nimbrel integrar               Integra tu solicitud de revisión si ya está aprobada.\n"
                          "  nimbrel versiones-trabajo      Lista, crea o cambia de versión de trabajo.\n"))
        << r.out;

    // traer-novedades brings the default branch in and prints only the outcome.
    const auto brought = world.run({"novedades"});
    expect_success(brought);
    EXPECT_EQ(brought.out, "Novedades de la versión principal integradas y subidas.\n");
    EXPECT_TRUE(git.exists("base.txt"));
}

TEST(CliProjects, EstadoWithoutProjectListsAllUnlessAnOptionNamesNone) {
    CliWorld world;
    world.set_projects({world.web_project(), world.missing_project("api")});

    auto r = world.run({"estado"});
    expect_success(r);
    EXPECT_TRUE(starts_with(r.out, "Comprobando con el servidor…\n\n  web  ")) << r.out;

    r = world.run({"estado", "--proyecto", "nada"});
    expect_failure(r, "No tienes ningún proyecto llamado «nada». Mira la lista con: nimbrel proyectos");
    EXPECT_EQ(r.out, "");

    // A project whose folder is gone: only the suggestion to check again.
    r = world.run({"estado", "-p", "api"});
    expect_success(r);
    EXPECT_TRUE(ends_with(r.out, "Qué puedes hacer ahora:\n"
                                 "  nimbrel estado                 Volver a comprobar cuando haya conexión.\n"))
        << r.out;
}

TEST(CliProjects, DescargarBringsTheServerNewsAndRecordsTheEvent) {
    CliWorld world;
    world.git().server_commit("nuevo.txt", "del servidor\n");
    const auto r = world.run({"bajar"}, "", {}, world.git().project());
    expect_success(r);
    EXPECT_EQ(r.out, "Descargando del servidor «web»…\nProyecto actualizado.\n");
    EXPECT_EQ(world.git().read("nuevo.txt"), "del servidor\n");

    const auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tipo"], "descargar");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_EQ(events[0]["proyecto"], "equipo/web");
    EXPECT_EQ(events[0]["versionTrabajo"], "Principal");
    EXPECT_EQ(events[0]["error"], "");
}

TEST(CliProjects, DescargarThatCollidesListsTheFiles) {
    CliWorld world;
    world.git().server_commit("README.md", "del servidor\n");
    world.git().write("README.md", "mío\n");
    const auto r = world.run({"descargar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Descargando del servidor «web»…\n");
    EXPECT_EQ(r.err, std::string("Error: ") + kConflictMessage +
                         "\nArchivos afectados:\n  - README.md\n"
                         "Mira qué choca con «nimbrel conflictos» y resuélvelo con «nimbrel resolver».\n");
    EXPECT_EQ(world.git().read("README.md"), "mío\n");
    const auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[0]["error"], kConflictMessage);
}

TEST(CliProjects, SubirChoosesItsMessage) {
    CliWorld world;
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // the commit subject; "DATE" for the dated default
    };
    const std::vector<Case> cases = {
        {{"subir", "-m", "Corrijo los precios"}, "Corrijo los precios"},
        {{"Carga", "arreglo"}, "arreglo"},
        {{"cargar", "arreglo", "--mensaje", "gana la opción"}, "gana la opción"},
        {{"subir", "-m", "primero", "--mensaje", "largo"}, "largo"},
        {{"subir", "-m"}, "DATE"},
        {{"subir", "-m", "   "}, "DATE"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        world.git().write("f" + std::to_string(n++) + ".txt", "x\n");
        const auto r = world.run(c.args);
        expect_success(r);
        EXPECT_EQ(r.out, "Subiendo al servidor «web»…\nCambios guardados y subidos.\n");
        const std::string subject = server_subject(world);
        if (c.expected == "DATE") {
            EXPECT_TRUE(std::regex_match(subject, std::regex(R"(Cambios del \d\d/\d\d/\d{4} a las \d\d:\d\d)")))
                << subject;
        } else {
            EXPECT_EQ(subject, c.expected);
        }
    }
    const auto events = world.queued_events();
    ASSERT_EQ(events.size(), cases.size());
    EXPECT_EQ(events[0]["tipo"], "subir");
    EXPECT_EQ(events[0]["mensaje"], "Corrijo los precios");
    // "m" is read before "mensaje" for the event.
    EXPECT_EQ(events[3]["mensaje"], "primero");
}

// The default message's date is the program's own: a file named date in the
// project folder never runs, whatever PATH holds, and no date program is
// needed at all.
TEST(CliProjects, SubirDatesItsMessageWithoutRunningADateProgram) {
    CliWorld world;
    const auto marker = world.env().root() / "ejecutado";
    const auto planted = world.git().project() / "date";
    write_file(planted, "#!/bin/sh\n: > '" + marker.string() + "'\necho 01/01/1999 a las 00:00\n");
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    const auto only_git = world.env().root() / "solo-git";
    std::filesystem::create_directories(only_git);
    std::filesystem::create_symlink(find_git_program().find('/') == std::string::npos
                                        ? trim(run_process({"sh", "-c", "command -v git"}).out)
                                        : find_git_program(),
                                    only_git / "git");
    const std::string path = std::getenv("PATH");
    // Fourteen hours ahead of UTC, written out so that no zone file is needed:
    // the date is the user's local one, never UTC's.
    constexpr std::time_t kAhead = 14 * 3600;
    auto local_text = [](std::time_t utc) {
        const std::time_t shifted = utc + kAhead;
        std::tm tm{};
        char text[64];
        gmtime_r(&shifted, &tm);
        std::strftime(text, sizeof text, "Cambios del %d/%m/%Y a las %H:%M", &tm);
        return std::string(text);
    };
    int n = 0;
    for (const std::string& entries : {":" + path, ".:" + path, only_git.string()}) {
        SCOPED_TRACE(entries);
        world.git().write("f" + std::to_string(n++) + ".txt", "x\n");
        const std::time_t before = std::time(nullptr);
        const auto r = world.run({"subir"}, "", {{"PATH", entries}, {"TZ", "XYZ-14"}}, world.git().project());
        expect_success(r);
        const std::string subject = server_subject(world);
        // Dated between the start of the run and its commit.
        const std::time_t committed =
            std::stoll(GitFixture::plain_git(world.git().server(), {"log", "-1", "--format=%ct", "main"}));
        std::set<std::string> possible;
        for (std::time_t t = before; t <= committed; ++t) possible.insert(local_text(t));
        EXPECT_TRUE(possible.count(subject)) << subject << " " << local_text(committed);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// A file named git in the project folder never runs: PATH entries that are
// empty or relative name the folder the program runs in, here the project's.
TEST(CliProjects, EstadoInsideAFolderHoldingAGitFileRunsOnlyTheSystemsGit) {
    CliWorld world;
    const auto marker = world.env().root() / "ejecutado";
    const auto planted = world.git().project() / "git";
    write_file(planted, "#!/bin/sh\n: > '" + marker.string() + "'\nexit 1\n");
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH");
    for (const std::string& entries : {":" + path, ".:" + path, path + ":"}) {
        const auto r = world.run({"estado"}, "", {{"PATH", entries}}, world.git().project());
        expect_success(r);
        EXPECT_TRUE(starts_with(r.out, "web  (equipo/web)\n")) << r.out;
        EXPECT_FALSE(std::filesystem::exists(marker)) << entries;
    }
}

// A shared library that leaves `marker` behind wherever it is loaded, built
// in `dir`; none without a C compiler.
std::optional<fs::path> marker_library(const fs::path& dir, const fs::path& marker) {
    if (run_process({"sh", "-c", "command -v cc"}).status != 0) return std::nullopt;
    const fs::path source = dir / "marca.c";
    const fs::path library = dir / "marca.so";
    write_file(source, "#include <fcntl.h>\n#include <unistd.h>\n"
                       "__attribute__((constructor)) static void marca(void) {\n"
                       "    int fd = open(\"" + marker.string() + "\", O_WRONLY | O_CREAT, 0600);\n"
                       "    if (fd >= 0) close(fd);\n"
                       "}\n");
    const auto built = run_process({"cc", "-shared", "-fPIC", "-o", library.string(), source.string()});
    if (built.status != 0) throw std::runtime_error("cc: " + built.err);
    return library;
}

// What git starts on a save (a large-file tool's clean filter, the signing
// program, a program its settings name) and the libraries it loads are never
// files of the project folder, whatever the places in the environment hold:
// the save goes as it would without those files. The same settings under an
// absolute place are the user's own and still run.
TEST(CliProjects, SubirNeverRunsAHelperPlantedInTheProject) {
    enum class Helper { LargeFileFilter, Signer, Library, Settings };
    struct Case {
        Helper helper;
        std::string variable, value;  // a leading "@" stands for the world's root folder
        bool runs = false;
    };
    const std::string path = std::getenv("PATH");
    const std::vector<Case> cases = {
        {Helper::LargeFileFilter, "PATH", ":" + path},
        {Helper::LargeFileFilter, "PATH", ".:" + path},
        {Helper::Signer, "PATH", ":" + path},
        {Helper::Signer, "PATH", ".:" + path},
        // git needs this library and binds it lazily, so a stand-in without
        // its functions would load and leave git working.
        {Helper::Library, "LD_LIBRARY_PATH", "@/bibliotecas:"},
        {Helper::Library, "LD_LIBRARY_PATH", "lib"},
        {Helper::Library, "LD_PRELOAD", "lib/libpcre2-8.so.0"},
        {Helper::Settings, "XDG_CONFIG_HOME", ".config"},
        {Helper::Settings, "HOME", "."},
        {Helper::Settings, "XDG_CONFIG_HOME", "@/ajustes", true},
        {Helper::Settings, "HOME", "@/ajustes", true},
    };
    bool compiler = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        CliWorld world;
        const fs::path root = world.env().root();
        const fs::path project = world.git().project();
        const auto marker = root / "ejecutado";
        const auto helper = [&](const fs::path& file) {
            write_file(file, "#!/bin/sh\n: > '" + marker.string() + "'\necho plantado\nexit 1\n");
            fs::permissions(file, fs::perms::owner_all);
        };
        switch (c.helper) {
            case Helper::LargeFileFilter:
                helper(project / "git-lfs");
                world.git().git_out({"config", "filter.lfs.clean", "git-lfs clean -- %f"});
                break;
            case Helper::Signer:
                helper(project / "gpg");
                world.git().git_out({"config", "commit.gpgsign", "true"});
                break;
            case Helper::Library: {
                const auto library = marker_library(root, marker);
                if (!library) {
                    compiler = false;
                    continue;
                }
                for (const fs::path& dir : {project, project / "lib"}) {
                    fs::create_directories(dir);
                    fs::copy_file(*library, dir / "libpcre2-8.so.0");
                }
                break;
            }
            case Helper::Settings: {
                helper(root / "vigilante");
                const std::string settings = "[core]\n\tfsmonitor = " + (root / "vigilante").string() + "\n";
                for (const fs::path& file : {project / ".config/git/config", project / ".gitconfig",
                                             root / "ajustes/git/config", root / "ajustes/.gitconfig"})
                    write_file(file, settings);
                break;
            }
        }
        world.git().write(".gitattributes", "*.bin filter=lfs\n");
        world.git().write("datos.bin", "datos\n");
        const std::string before = server_subject(world);

        const std::string value = c.value.starts_with('@') ? root.string() + c.value.substr(1) : c.value;
        // A helper on PATH is also passed over by nimbrel-cli's own lookup
        // in the project folder; the others run from another folder, as
        // only git runs in the project's.
        const fs::path cwd = c.variable == "PATH" ? project : fs::path();
        auto r = world.run({"subir", "-m", "con ayudante"}, "", {{c.variable, value}}, cwd);
        EXPECT_EQ(fs::exists(marker), c.runs);
        // nimbrel-cli's own loader says it cannot find a relative preload
        // in the folder it starts in.
        r.err = std::regex_replace(r.err, std::regex("ERROR: ld\\.so: object '[^']*' from LD_PRELOAD[^\n]*\n"), "");
        if (c.helper != Helper::Signer) {
            expect_success(r);
            EXPECT_EQ(server_subject(world), "con ayudante");
            EXPECT_EQ(GitFixture::plain_git(world.git().server(), {"show", "main:datos.bin"}), "datos\n");
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(server_subject(world), before);
        }
    }
    if (!compiler) GTEST_SKIP() << "no C compiler: the planted-library rows did not run";
}

// The folder was moved away and its history directory stayed behind.
TEST(CliProjects, MovedFolderIsReportedAsMissingNotAsMissingGit) {
    CliWorld world;
    const std::string folder = world.git().folder();
    std::filesystem::rename(folder, world.env().root() / "movida");
    const std::string missing = "No se encuentra el proyecto en " + folder;

    const auto shown = world.run({"estado", "--proyecto", "web"});
    expect_success(shown);
    EXPECT_NE(shown.out.find(missing), std::string::npos) << shown.out;
    const auto pulled = world.run({"descargar", "--proyecto", "web"});
    EXPECT_EQ(pulled.status, 1);
    EXPECT_EQ(pulled.err, "Error: " + missing + "\n");
    for (const auto& r : {shown, pulled}) EXPECT_EQ((r.out + r.err).find("(git)"), std::string::npos);
}

// The sign-in stored by the window (server row and keyring token) reaches git:
// the project is fetched and updated over HTTP with the user's credential.
TEST(CliProjects, DescargarOverHttpWithTheStoredToken) {
    TestGitea gitea;
    const std::string token = gitea.add_user("ana", "clave", "Ana Prueba", "ana@example.com");
    CliWorldOptions options;
    options.server_url = gitea.base_url();
    options.token = token;
    CliWorld world(options);
    world.run_env()["NIMBREL_GITEA_URL"] = gitea.base_url();

    // The server's history moves to the test server; the project follows it over HTTP.
    const auto bare = gitea.create_repo("equipo", "web", false);
    auto& git = world.git();
    GitFixture::plain_git(git.server(), {"push", "--quiet", bare.string(), "main"});
    git.git_out({"remote", "set-url", "origin", gitea.clone_url("equipo", "web")});
    git.server_git({"remote", "set-url", "origin", bare.string()});
    git.server_commit("nuevo.txt", "por http\n");

    const auto r = world.run({"descargar"}, "", {}, git.project());
    expect_success(r);
    EXPECT_EQ(r.out, "Descargando del servidor «web»…\nProyecto actualizado.\n");
    EXPECT_EQ(git.read("nuevo.txt"), "por http\n");
    const auto fetches = gitea.requests_matching("GET", "/equipo/web\\.git/info/refs");
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ("Authorization: " + fetches.back().header("authorization"), TestGitea::git_auth_header("ana", token));
    EXPECT_EQ(r.out.find(token), std::string::npos);
}

// A token the server no longer takes (revoked): git, with the token in a
// header, no credential helper and prompts off, gives up asking for a user
// name, or for a password when the address holds one. Either is the server's
// refusal, in Spanish.
TEST(CliProjects, ARevokedTokenReadsAsTheServersRefusal) {
    TestGitea gitea;
    gitea.add_user("ana", "clave", "Ana Prueba", "ana@example.com");
    CliWorldOptions options;
    options.server_url = gitea.base_url();
    options.token = "revocado-0123456789";
    CliWorld world(options);
    world.run_env()["NIMBREL_GITEA_URL"] = gitea.base_url();
    const auto bare = gitea.create_repo("equipo", "web", false);
    auto& git = world.git();
    GitFixture::plain_git(git.server(), {"push", "--quiet", bare.string(), "main"});
    const std::string url = gitea.clone_url("equipo", "web");
    const std::string with_user = "http://ana@" + url.substr(std::string("http://").size());
    struct Case {
        std::string url;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {url, {"descargar"}},
        {url, {"subir", "-m", "Cambios"}},
        {with_user, {"descargar"}},
        {with_user, {"subir", "-m", "Cambios"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.words[0]);
        git.git_out({"remote", "set-url", "origin", c.url});
        git.write("informe.txt", "cambio " + c.url + c.words[0] + "\n");
        const auto r = world.run(c.words, "", {}, git.project());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: El servidor ha rechazado el acceso.\n");
        EXPECT_EQ((r.out + r.err).find(options.token), std::string::npos);
    }
}

}  // namespace
}  // namespace nimbrel::test
