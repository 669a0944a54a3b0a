// The command-line frame: parsing, the words answered without a sign-in, the
// sign-in checks, exit codes, output order and the recorded activity.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli_harness.h"
#include "git/op_result.h"
#include "lib/activity.h"
#include "lib/session.h"
#include "support/console_server.h"
#include "util/build_config.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

// Renders parsed arguments as one line: command, positionals, each option key with all its values
// in the order the container yields them, then flags. This lets the table below compare whole
// parses as strings.
std::string describe(const CliArgs& a) {
    std::string s = "cmd=" + a.command + " pos=[";
    for (const auto& p : a.positionals) s += p + ";";
    s += "] opt={";
    for (const auto& [k, vs] : a.options) {
        s += k + ":";
        for (const auto& v : vs) s += v + ",";
        s += ";";
    }
    s += "} flags={";
    for (const auto& f : a.flags) s += f + ";";
    return s + "}";
}

TEST(CliFrame, ParseArgsTable) {
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    // The command and option keys are lowercased, while values keep their case. A word after an
    // option is taken as its value even when it starts with dashes («--si», «-luis»), and repeated
    // options collect all their values. An unknown «--Título» becomes a flag, and the «x» after it
    // stays a positional. «-é» is kept as a positional, not read as an option. Words such as «-ab»
    // and «-p=web», typed first, become the command and are rejected later.
    const std::vector<Case> cases = {
        {{}, "cmd= pos=[] opt={} flags={}"},
        {{"-p", "web"}, "cmd= pos=[] opt={p:web,;} flags={}"},
        {{"SUBIR", "Arreglo", "-M", "Hola"}, "cmd=subir pos=[Arreglo;] opt={m:Hola,;} flags={}"},
        {{"Ayuda", "SUBIR"}, "cmd=ayuda pos=[SUBIR;] opt={} flags={}"},
        {{"-v"}, "cmd=-v pos=[] opt={} flags={}"},
        // Only the exact forms are taken as words.
        {{"--VERSION", "x"}, "cmd= pos=[] opt={version:x,;} flags={}"},
        {{"-h", "subir"}, "cmd=-h pos=[subir;] opt={} flags={}"},
        {{"subir", "-h"}, "cmd=subir pos=[] opt={} flags={h;}"},
        {{"publicar", "--version", "vX.Y.Z"}, "cmd=publicar pos=[] opt={version:vX.Y.Z,;} flags={}"},
        {{"subir", "-m"}, "cmd=subir pos=[] opt={m:,;} flags={}"},
        {{"subir", "-m", "--si"}, "cmd=subir pos=[] opt={m:--si,;} flags={}"},
        {{"-p", "web", "-p", "api"}, "cmd= pos=[] opt={p:web,api,;} flags={}"},
        {{"--proyecto=web", "estado"}, "cmd=estado pos=[] opt={proyecto:web,;} flags={}"},
        {{"estado", "--proyecto", "web"}, "cmd=estado pos=[] opt={proyecto:web,;} flags={}"},
        {{"-ab"}, "cmd=-ab pos=[] opt={} flags={}"},
        {{"-p=web"}, "cmd=-p=web pos=[] opt={} flags={}"},
        {{"--"}, "cmd= pos=[] opt={} flags={;}"},
        {{"lanzar", "-", "Deploy"}, "cmd=lanzar pos=[-;Deploy;] opt={} flags={}"},
        {{"---x"}, "cmd= pos=[] opt={} flags={-x;}"},
        {{"lanzar", "A", "--Campo=Valor=2", "--SEGUIR", "--Si"},
         "cmd=lanzar pos=[A;] opt={campo:Valor=2,;} flags={seguir;si;}"},
        {{"resolver", "a.txt=mio", "--MIO"}, "cmd=resolver pos=[a.txt=mio;] opt={} flags={mio;}"},
        {{"solicitar-revision", "--revisor", "ana", "--REVISOR", "-luis"},
         "cmd=solicitar-revision pos=[] opt={revisor:ana,-luis,;} flags={}"},
        {{"ÉSTADO", "--Título", "x"}, "cmd=éstado pos=[x;] opt={} flags={título;}"},
        {{"estado", "-é"}, "cmd=estado pos=[-é;] opt={} flags={}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(describe(parse_args(c.words)), c.expected);
    }
}

TEST(CliFrame, VersionWords) {
    TempEnv env;
    // Every spelling of the version word, including «version ayuda», prints the version. No store
    // file is created for it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"version"}, {"VERSION"}, {"-v"}, {"--version"}, {"version", "ayuda"}}) {
        const auto r = run_cli_bare(args);
        expect_success(r);
        EXPECT_EQ(r.out, "Nimbrel " + std::string(kAppVersion) + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(env.nimbrel_data() / "nimbrel.db"));
}

TEST(CliFrame, WithoutSignInOnlyHelpAndVersionWork) {
    CliWorldOptions options;
    options.signed_in = false;
    CliWorld world(options);
    expect_success(world.run({"ayuda"}));
    expect_success(world.run({"version"}));
    // Unknown words such as «subirr» and «-ab» also get the sign-in message, so the sign-in check
    // comes before the word is looked up.
    for (const char* word : {"estado", "proyectos", "subir", "crear", "subirr", "-ab"}) {
        SCOPED_TRACE(word);
        const auto r = world.run({word});
        expect_failure(r, "No has iniciado sesión. Abre Nimbrel (nimbrel abrir) y conéctate.");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(world.queued_events().empty());
}

TEST(CliFrame, UnreadableStoreReportsItsLineThenTheMissingSignIn) {
    TempEnv env;
    // A folder put where the store file should be makes the store unreadable. The run reports that
    // on its own line, then fails for the missing sign-in.
    std::filesystem::create_directories(env.nimbrel_data() / "nimbrel.db");  // a folder where the file should be
    const auto r = run_cli_bare({"estado"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.err, "No se pudo leer la configuración (")) << r.err;
    EXPECT_TRUE(ends_with(r.err, "\nError: No has iniciado sesión. Abre Nimbrel (nimbrel abrir) y conéctate.\n"))
        << r.err;
}

TEST(CliFrame, StoredServerWithoutTokenFailsWithTheKeyringText) {
    CliWorld world;
    // Only the keyring token is removed. The stored server and user stay, which is what makes the
    // message about the saved session appear.
    ASSERT_TRUE(delete_token(world.options().username, world.options().server_url).ok());
    const auto r = world.run({"estado"});
    expect_failure(r, "No hay una sesión guardada. Vuelve a conectarte.");
    EXPECT_EQ(r.out, "");
}

TEST(CliFrame, UnknownWordsFailAfterTheSignInAndRecordNothing) {
    CliWorld world;
    // The word is quoted on the failure's one line, whatever it holds.
    for (const std::string& word :
         std::vector<std::string>{"subirr", "-ab", "-p=web", "Ayudar", "x»\n\nError: Otra cosa"}) {
        SCOPED_TRACE(word);
        // The word is lowercased and passed through terminal_field before it is quoted. The fifth
        // word, with its line feeds, therefore cannot forge a second «Error:» line. The trailing
        // «-m x» does not change the message.
        const auto r = world.run({word, "-m", "x"});
        expect_failure(r, "No conozco la orden «" + terminal_field(to_lower(word)) +
                              "». Escribe «nimbrel ayuda» para ver todas.");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(world.queued_events().empty());
}

// A script standing for the window program: it notes that it ran and with
// how many arguments.
std::filesystem::path fake_window_program(const std::filesystem::path& path, const std::filesystem::path& marker) {
    // The script writes its argument count into the marker file. owner_all makes it executable so
    // it can be started.
    write_file(path, "#!/bin/sh\necho \"$#\" > '" + marker.string() + "'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

bool wait_for_file(const std::filesystem::path& p) {
    // Polls for at most 200 × 25 ms, about five seconds. It also waits for content, because the
    // marker may exist before the script has written to it.
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(p) && !read_file(p).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(CliFrame, AbrirStartsTheProgramNamedByAppimage) {
    TempEnv env;
    const auto marker = env.root() / "started";
    const auto program = fake_window_program(env.root() / "Nimbrel.AppImage", marker);
    // «extra» is not passed on: the marker reads 0. Starting the window program opens no store
    // either.
    const auto r = run_cli_bare({"abrir", "extra"}, {{"APPIMAGE", program.string()}});
    expect_success(r);
    EXPECT_EQ(r.out, "Abriendo Nimbrel…\n");
    ASSERT_TRUE(wait_for_file(marker));
    EXPECT_EQ(read_file(marker), "0\n");  // started with no arguments
    EXPECT_FALSE(std::filesystem::exists(env.nimbrel_data() / "nimbrel.db"));
}

// Typed inside a project, abrir starts the window in the home folder (or "/"
// when there is none), never in the project: what the window or anything it
// starts reads relative to its folder would be the project's files. A
// relative APPIMAGE still names the file where the command was typed.
TEST(CliFrame, AbrirTypedInsideAProjectStartsTheWindowInTheHomeFolder) {
    TempEnv env;
    const auto project = env.root() / "proyecto";
    std::filesystem::create_directories(project);
    const auto marker = env.root() / "donde";
    const auto image = project / "Nimbrel.AppImage";
    // «pwd -P» records the physical folder the script was started in. The home folder is
    // canonicalised for the same reason, so both sides compare as resolved paths.
    write_file(image, "#!/bin/sh\npwd -P > '" + marker.string() + "'\n");
    std::filesystem::permissions(image, std::filesystem::perms::owner_all);
    const std::string home = std::filesystem::canonical(env.home()).string();
    struct Case {
        std::string home, image, started_in;
    };
    const Case cases[] = {
        {home, image.string(), home},
        {home, "Nimbrel.AppImage", home},
        {(env.root() / "no-existe").string(), image.string(), "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home + " " + c.image);
        std::filesystem::remove(marker);
        // The command is typed inside the project. In the second case the relative
        // «Nimbrel.AppImage» is found there, yet the window still starts in the home folder. In
        // the third case the home folder does not exist, and the window starts in "/".
        const auto r = run_cli_bare({"abrir"}, {{"APPIMAGE", c.image}, {"HOME", c.home}}, project);
        expect_success(r);
        ASSERT_TRUE(wait_for_file(marker));
        EXPECT_EQ(read_file(marker), c.started_in + "\n");
    }
}

TEST(CliFrame, AbrirReportsAProgramThatCannotStart) {
    TempEnv env;
    // An empty APPIMAGE fails with the same message as a path that does not exist.
    for (const std::string& image : std::vector<std::string>{(env.root() / "no-existe").string(), ""}) {
        const auto r = run_cli_bare({"abrir"}, {{"APPIMAGE", image}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: No se pudo abrir Nimbrel: no existe la carpeta o el archivo\n");
    }
}

TEST(CliFrame, AbrirWithoutAppimageStartsTheDesktopProgramBesideItNeverItself) {
    TempEnv env;
    ::unsetenv("APPIMAGE");
    const auto bin = env.root() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(NIMBREL_CLI_PATH, bin / "nimbrel-cli");

    // Nothing beside it: reported.
    auto r = run_process({(bin / "nimbrel-cli").string(), "abrir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No se pudo abrir Nimbrel: no se encuentra el programa de escritorio junto a " +
                         (bin / "nimbrel-cli").string() + "\n");

    // The desktop program beside it is started.
    const auto marker = env.root() / "started";
    fake_window_program(bin / "nimbrel", marker);
    r = run_process({(bin / "nimbrel-cli").string(), "abrir"});
    expect_success(r);
    EXPECT_EQ(r.out, "Abriendo Nimbrel…\n");
    EXPECT_TRUE(wait_for_file(marker));

    // Installed under the desktop program's own name, it does not start itself.
    const auto alone = env.root() / "solo";
    std::filesystem::create_directories(alone);
    // Named «nimbrel», the copy would find itself as the desktop program, so it refuses to start
    // instead of running itself.
    std::filesystem::copy_file(NIMBREL_CLI_PATH, alone / "nimbrel");
    r = run_process({(alone / "nimbrel").string(), "abrir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.err, "Error: No se pudo abrir Nimbrel: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(CliFrame, StdoutComesBeforeTheErrorLineWhenBothShareOnePipe) {
    CliWorld world;
    world.set_projects({world.missing_project("web")});
    // In «sh -c», $0 is the program path and «2>&1» puts the error on the same pipe as the output.
    // The progress line must still come first, so it is written out before the error line.
    const auto r = run_process({"sh", "-c", "\"$0\" subir -m prueba 2>&1", NIMBREL_CLI_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.out, "Subiendo al servidor «web»…\nError: ")) << r.out;
}

TEST(CliFrame, FailingSubirRecordsItsEventWithTheFirstLineOfTheError) {
    CliWorld world;
    world.set_projects({world.missing_project("web")});
    const auto r = world.run({"SUBIR", "-m", "  Arreglo  "});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(starts_with(r.err, "Error: "));
    // Skips the seven characters of "Error: " and keeps the rest of the first line. The event must
    // hold exactly this text.
    const std::string first = r.err.substr(7, r.err.find('\n') - 7);

    const auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    const Json& e = events[0];
    EXPECT_EQ(e["tipo"], "subir");
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["proyecto"], "equipo/web");
    // The event's type is lowercased from «SUBIR» and its message is trimmed. «Principal» is what
    // the working version reads as for this project.
    EXPECT_EQ(e["versionTrabajo"], "Principal");
    EXPECT_EQ(e["usuario"], "ana");
    EXPECT_EQ(e["mensaje"], "Arreglo");
    EXPECT_EQ(e["error"], first);
    EXPECT_EQ(e["detalle"], Json::object({{"consola", true}}));
    // The token must appear neither on standard output nor on standard error.
    EXPECT_EQ(r.out.find(world.options().token), std::string::npos);
    EXPECT_EQ(r.err.find(world.options().token), std::string::npos);
}

TEST(CliFrame, EventOutsideEveryProjectWithSeveralProjectsHasNoProject) {
    CliWorld world;
    world.set_projects({world.web_project(), world.missing_project("api")});
    const auto r = world.run({"descargar"});
    EXPECT_EQ(r.status, 1);
    const auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tipo"], "descargar");
    // With two projects configured and none named, the event still records the failure, but its
    // project and working version are empty.
    EXPECT_EQ(events[0]["proyecto"], "");
    EXPECT_EQ(events[0]["versionTrabajo"], "");
    EXPECT_EQ(events[0]["error"], "¿Sobre qué proyecto? Entra en su carpeta o indícalo con --proyecto <nombre>.");
}

TEST(CliFrame, EventIsUploadedAtOnceWithoutTheProgramsUserAgent) {
    CliWorld world;
    ConsoleServer console;
    world.set_console_token("consola-123");
    world.set_projects({world.missing_project("web")});
    // NIMBREL_CONSOLE_URL points the upload at the local console server. The event is sent during
    // the same run, as a JSON array of one item.
    const auto r = world.run({"descargar"}, "", {{"NIMBREL_CONSOLE_URL", console.base_url()}});
    EXPECT_EQ(r.status, 1);
    const auto requests = console.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/eventos");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer consola-123");
    EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
    const auto batch = json_parse(requests[0].body);
    ASSERT_TRUE(batch && batch->is_array() && batch->size() == 1u) << requests[0].body;
    EXPECT_EQ((*batch)[0]["tipo"], "descargar");
    // An event that was uploaded is no longer queued.
    EXPECT_TRUE(world.queued_events().empty());
}

TEST(CliFrame, ASilentConsoleHoldsTheRunForAtMostFiveSecondsPerRequest) {
    // A listening socket that never answers: connections complete, replies never come.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which getsockname then reads back for the URL. The
    // socket is never accepted from, so the kernel completes each connection but no reply ever
    // comes.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    CliWorld world;
    world.set_console_token("consola-123");
    world.set_projects({world.missing_project("web")});
    const auto start = std::chrono::steady_clock::now();
    const auto r = world.run({"descargar"}, "", {{"NIMBREL_CONSOLE_URL", url}});
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    // Without the 5-second limit the upload would wait out its own 30 seconds;
    // the wide margin keeps a loaded machine from failing the run.
    EXPECT_LT(took, std::chrono::seconds(25));
    // The event whose upload timed out stays queued.
    EXPECT_EQ(world.queued_events().size(), 1u);  // kept for a later upload
}

TEST(CliFrame, CommandsWithoutEventKindRecordNothing) {
    CliWorld world;
    // One failing and one successful run of words without an event kind.
    expect_failure(world.run({"crear"}), "Indica el nombre: nimbrel crear <nombre>");
    const auto listed = world.run({"proyectos"});
    expect_success(listed);
    EXPECT_TRUE(starts_with(listed.out, "Comprobando con el servidor…\n\n  web ")) << listed.out;
    EXPECT_TRUE(world.queued_events().empty());
}

TEST(CliFrame, ConflictListKeepsItsOwnLinesAndEachOutsideTextOnOne) {
    OpResult refused = OpResult::refusal("Tus cambios chocan en «tema\nError: tu sesión ha caducado».");
    // The message and the paths carry line feeds, a tab and an escaped byte sequence, all from
    // outside the program.
    refused.conflicts = {"nota\nError: falso.txt", "informe\xE2\x80\xAE" "txt.exe", "a\tb.txt"};
    const Status status = print_conflicts(refused);
    ASSERT_FALSE(status.ok());
    // Line feeds and the tab become spaces, and the escaped sequence is removed. The only line
    // breaks left are the ones the list adds itself.
    EXPECT_EQ(status.error(),
              "Tus cambios chocan en «tema Error: tu sesión ha caducado».\n"
              "Archivos afectados:\n  - nota Error: falso.txt\n  - informetxt.exe\n  - a b.txt\n"
              "Mira qué choca con «nimbrel conflictos» y resuélvelo con «nimbrel resolver».");
    refused.conflicts.clear();
    // With no conflicting files, only the refusal's own message remains, with no file list and no
    // hint.
    EXPECT_EQ(print_conflicts(refused).error(), "Tus cambios chocan en «tema Error: tu sesión ha caducado».");
}

TEST(CliFrame, YesNoAnswers) {
    TempEnv env;
    struct Case {
        std::string input;  // none of a line feed: the input ends there
        bool yes;
    };
    // Only the first line counts, so «si» then «no» is yes and «n» then «s» is no. The answer is
    // trimmed and read without case or accent. An input with no line feed, like «y», is read to
    // its end. An empty line or an empty input is no.
    const std::vector<Case> cases = {
        {"s\n", true},   {"S\n", true},     {"  Sí \t\n", true}, {"SÍ\n", true},  {"YES\n", true},
        {"y", true},      {"si\nno\n", true}, {"no\n", false},    {"\n", false},   {"sii\n", false},
        {"", false},      {"n\ns\n", false},
    };
    const auto answers = env.root() / "respuestas";
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        write_file(answers, c.input);
        // Standard input is reopened on the case's file so that ask_confirmation reads it.
        ASSERT_NE(std::freopen(answers.c_str(), "r", stdin), nullptr);
        EXPECT_EQ(ask_confirmation("¿Seguro?"), c.yes);
    }
    // Standard input is reopened on /dev/null so later tests cannot read the last answer file.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
}

TEST(CliFrame, SubcommandsCanNameTheEventProjectOrSkipTheEvent) {
    GitFixture git;
    const Project web{"equipo/web", "web", "equipo", "web", "", git.folder()};
    git.git_out({"switch", "--quiet", "-c", "mejora"});
    CliContext ctx;
    ctx.config.projects = {web, Project{"equipo/api", "api", "equipo", "api", "", "/nowhere/api"}};
    ctx.identity = git.identity();
    ctx.username = "ana";
    // «-p api» names a project whose folder, /nowhere/api, does not exist.
    const CliArgs args = parse_args({"aprobar", "web#3", "-p", "api"});

    // By default the project comes from the command line (here the option).
    record_cli_event("aprobar", ctx, args, Status{});
    // A review reference's project, configured here: its working version too.
    ctx.event_project = web;
    // A set event_project overrides the command line. Its folder is on «mejora», so that becomes
    // the working version, and «aprobar» is recorded as «revision_aprobada».
    record_cli_event("aprobar", ctx, args, Status{});
    // A repository configured nowhere: its id only.
    ctx.event_project = Project{"otros/app", "app", "otros", "app", "", ""};
    // A project with no folder gets an empty working version. Only the first line of the error is
    // kept.
    record_cli_event("integrar", ctx, args, fail("Todavía no.\nSegunda línea"));
    // A run that did nothing records no success, but a failure still counts.
    ctx.nothing_done = true;
    // With nothing_done set, the successful «publicar» records nothing, while the failing «lanzar»
    // does. That leaves four events in all.
    record_cli_event("publicar", ctx, args, Status{});
    record_cli_event("lanzar", ctx, args, fail("No se pudo."));

    std::vector<Json> events;
    // The queued events are read back from the store and parsed, so the checks see what would
    // later be uploaded.
    for (const auto& [id, text] : pending_events(store_path(), 100)) events.push_back(*json_parse(text));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["proyecto"], "equipo/api");
    EXPECT_EQ(events[0]["versionTrabajo"], "Principal");  // a missing folder reads as the default branch
    EXPECT_EQ(events[1]["tipo"], "revision_aprobada");
    EXPECT_EQ(events[1]["proyecto"], "equipo/web");
    EXPECT_EQ(events[1]["versionTrabajo"], "mejora");
    EXPECT_EQ(events[2]["tipo"], "revision_integrada");
    EXPECT_EQ(events[2]["proyecto"], "otros/app");
    EXPECT_EQ(events[2]["versionTrabajo"], "");
    EXPECT_EQ(events[2]["error"], "Todavía no.");
    EXPECT_EQ(events[3]["tipo"], "accion_lanzada");
    EXPECT_EQ(events[3]["ok"], false);
    for (const auto& e : events) EXPECT_EQ(e["usuario"], "ana");
}

TEST(CliFrame, ProgramLinksNoWindowToolkit) {
    // ldd lists the program's linked libraries. They are lowercased and checked against each
    // banned name as a substring.
    const auto r = run_process({"ldd", NIMBREL_CLI_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string libs = to_lower(r.out);
    for (const char* banned : {"gtk", "webkit", "appindicator", "notify", "gdk", "javascriptcore"}) {
        EXPECT_EQ(libs.find(banned), std::string::npos) << banned << " in\n" << r.out;
    }
}

}  // namespace
}  // namespace nimbrel::test
