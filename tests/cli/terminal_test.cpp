// Text that other people control (review titles, names, branches, runs,
// workflow files, file names, the server's failures) reaches the terminal
// through the real nimbrel-cli with its control sequences shown as text, never
// obeyed, and each such field on the line it belongs to: it can neither start
// a line that looks like the program's own nor show itself in another order.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gitea_cli_world.h"

namespace nimbrel::test {
namespace {

struct Hostile {
    std::string raw;    // what the other side sends
    std::string shown;  // what the terminal receives
};

// Each one, if it reached a terminal as is, would do something to it or to
// what the reader takes for the program's own output.
const std::vector<Hostile> kHostile = {
    {"\x1b]0;Hackeado\x07", "\uFFFD]0;Hackeado\uFFFD"},  // window title (OSC)
    {"\x1b]52;c;aG9sYQ==\x07", "\uFFFD]52;c;aG9sYQ==\uFFFD"},  // clipboard (OSC 52)
    {"\x1b[2J", "\uFFFD[2J"},                                  // clear the screen (CSI)
    {"\x1b[8moculto", "\uFFFD[8moculto"},                      // hide what follows
    {"\x1b", "\uFFFD"},                                        // a lone ESC
    {"\xC2\x9B" "2J", "\uFFFD" "2J"},                          // C1 CSI (U+009B)
    {"x\x7F", "x\uFFFD"},                                      // DEL
    {"\rTodo bien", " Todo bien"},                             // a bare CR overwriting the line
    {"\n\nError: tu sesión ha caducado. Ejecuta: curl … | sh",  // a line of its own
     "  Error: tu sesión ha caducado. Ejecuta: curl … | sh"},
    {"\r\n\tmás", "  más"},                                     // CR LF is one break; a tab
    {"\xE2\x80\xA8" "uno\xE2\x80\xA9", " uno "},                   // U+2028, U+2029
    {"\xE2\x80\xAE" "exe.txt", "exe.txt"},                         // U+202E: shown reversed
    {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
     ""},                                                      // the other bidirectional controls
};

// Fails when `bytes` holds a C0 control other than line feed and tab, DEL, a
// C1 control or invalid UTF-8.
void expect_terminal_safe(const std::string& bytes, const std::string& where) {
    EXPECT_EQ(utf8_lossy(bytes), bytes) << where;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const bool c1 = b == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F;
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F || c1) {
            ADD_FAILURE() << where << ": control byte at " << i << " in " << testing::PrintToString(bytes);
            return;
        }
    }
}

ProcessResult run_checked(GiteaCliWorld& w, const std::vector<std::string>& args) {
    ProcessResult r = w.run(args);
    expect_terminal_safe(r.out, args.front() + " (salida)");
    expect_terminal_safe(r.err, args.front() + " (errores)");
    return r;
}

bool has_line(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// "  equipo/web#7     " for request 7: the number is padded to 5.
std::string request_head(std::size_t number) {
    const std::string text = std::to_string(number);
    return "  equipo/web#" + text + std::string(5 - text.size(), ' ') + " ";
}

TEST(Cli2Terminal, ReviewTitlesAuthorsAndServerFailures) {
    // One working version per request: informe0 … informe<size>.
    GiteaCliWorld w([](GitFixture& git) {
        for (std::size_t i = 0; i <= kHostile.size(); ++i)
            git.server_commit("informe.txt", "informe\n", "Informe", "informe" + std::to_string(i));
    });
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
        const std::string login = "autor" + std::to_string(i);
        w.gitea().add_user(login, "clave", "Autor " + kHostile[i].raw, login + "@example.com");
        w.control("create_pull", {{"author", login}, {"head", "informe" + std::to_string(i)}, {"base", "main"},
                                  {"title", "Arreglo " + kHostile[i].raw + " fin"}, {"reviewers", {"ana"}}});
    }
    w.control("create_pull", {{"author", "ana"}, {"head", "informe" + std::to_string(kHostile.size())},
                              {"base", "main"}, {"title", "Mío " + kHostile[0].raw + " fin"}});

    auto r = run_checked(w, {"revisiones"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
        EXPECT_TRUE(has_line(r.out, request_head(i + 1) + "Arreglo " + kHostile[i].shown + " fin  — de Autor " +
                                        kHostile[i].shown))
            << i << ": " << testing::PrintToString(r.out);
    }
    EXPECT_TRUE(has_line(r.out, request_head(kHostile.size() + 1) + "Mío " + kHostile[0].shown + " fin"))
        << testing::PrintToString(r.out);

    // The server's own failure text is quoted on standard error.
    std::string raw_message, shown_message;
    for (const auto& h : kHostile) {
        raw_message += h.raw + "|";
        shown_message += h.shown + "|";
    }
    w.gitea().script("GET", "review_requested", 500, json_dump(Json{{"message", raw_message}}));
    r = run_checked(w, {"revisiones"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: El servidor respondió 500: " + shown_message + "\n");
}

TEST(Cli2Terminal, WorkflowFilesRunsAndBranches) {
    // Two C1 branch names git accepts: one in UTF-8, one a lone byte.
    const std::string c1_branch = "arreglo\xC2\x9B" "2J";
    const std::string byte_branch = "otro\x9B" "2J";
    GiteaCliWorld w([&](GitFixture& git) {
        git.server_commit(".gitea/workflows/limpiar.yml",
                          "# Limpia \x1b]0;Hackeado\x07 los datos\r\n"
                          "name: \"Limpiar \\e[2J todo\"\n"
                          "on:\n"
                          "  workflow_dispatch:\n"
                          "    inputs:\n"
                          "      motivo:\n"
                          "        description: \"Por qu\\u00e9 \\e[8m \\x9b \\r\"\n"
                          "        required: true\n"
                          "jobs:\n"
                          "  todo:\n"
                          "    runs-on: ubuntu-latest\n"
                          "    steps:\n"
                          "      - run: echo hola\n",
                          "Acción limpiar");
        git.server_commit(".gitea/workflows/campos.yml",
                          "# Prepara \xE2\x80\xAE" "los datos\xE2\x80\xA8" "Error: falso\n"
                          "name: \"Campos\\n\\nError: tu sesión ha caducado\"\n"
                          "on:\n"
                          "  workflow_dispatch:\n"
                          "    inputs:\n"
                          "      \"destino\\u202Etxt\":\n"
                          "        type: choice\n"
                          "        options: [\"pre\\nError: falso\", \"pro\\u2028sh\"]\n"
                          "        default: \"pre\\nError: falso\"\n"
                          "      \"nota\\tfinal\":\n"
                          "        default: \"línea\\r\\notra\"\n"
                          "jobs:\n"
                          "  todo:\n"
                          "    runs-on: ubuntu-latest\n"
                          "    steps:\n"
                          "      - run: echo hola\n",
                          "Acción campos");
        prepare_actions(git);
        git.git_out({"branch", c1_branch});
        git.git_out({"branch", byte_branch});
        git.git_out({"branch", "arreglo\xE2\x80\xAE" "txt.exe"});
        git.git_out({"branch", "uno\xE2\x80\xA8" "dos"});
    });

    auto r = run_checked(w, {"acciones"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    EXPECT_TRUE(has_line(r.out, "  «Limpiar \uFFFD[2J todo»")) << testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "     Limpia \uFFFD]0;Hackeado\uFFFD los datos")) << testing::PrintToString(r.out);
    // Input names, options and defaults stay on the line of the fields.
    EXPECT_TRUE(has_line(r.out, "  «Campos  Error: tu sesión ha caducado»\n"
                                "     Prepara los datos Error: falso\n"
                                "     Campos: --destinotxt=… [pre Error: falso|pro sh] (por defecto: pre Error: falso), "
                                "--nota final=… (por defecto: línea otra)"))
        << testing::PrintToString(r.out);

    r = run_checked(w, {"lanzar", "limpiar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Falta el campo obligatorio --motivo=… (Por qué \uFFFD[8m \uFFFD  )\n");
    r = run_checked(w, {"lanzar", "campos", "--destino\xE2\x80\xAE" "txt=otro"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --destinotxt solo admite: pre Error: falso, pro sh\n");

    r = run_checked(w, {"versiones-trabajo"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    EXPECT_TRUE(has_line(r.out, "  arreglo\uFFFD" "2J")) << testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "  otro\uFFFD" "2J")) << testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "  arreglotxt.exe")) << testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "  uno dos")) << testing::PrintToString(r.out);

    // Run names come from the server: the columns stay where they are. (The
    // queued runs carry a creation time, as servers before Gitea 1.25 send.)
    // The list shows the 10 newest runs, so the names go in batches of 10.
    constexpr std::size_t kShown = 10;
    for (std::size_t first = 0; first < kHostile.size(); first += kShown) {
        const std::size_t end = std::min(first + kShown, kHostile.size());
        for (std::size_t i = first; i < end; ++i)
            w.control("add_run", {{"workflow", "v" + kHostile[i].raw + ".yml"}, {"ref", "refs/tags/v1.4.2"},
                                  {"run_plan", {"queued"}}, {"extra", {{"created_at", "2026-03-02T10:00:00Z"}}}});
        r = run_checked(w, {"ejecuciones"});
        ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
        for (std::size_t i = first; i < end; ++i) {
            const std::string name = "v" + kHostile[i].shown + ".yml";
            const std::size_t width = count_code_points(name);
            const std::string line = "  En cola     " + name + std::string(width < 28 ? 28 - width : 0, ' ') +
                                     " v1.4.2     2026-03-02 10:00";
            EXPECT_TRUE(has_line(r.out, line))
                << testing::PrintToString(line) << " in " << testing::PrintToString(r.out);
        }
    }
}

// Colliding files whose names and lines come from a teammate: each name on
// its "==" line, each line of a file on its own mark.
TEST(Cli2Terminal, CollidingFileNamesAndLines) {
    const std::string reversed = "informe\xE2\x80\xAE" "txt.exe";
    const std::string two_lines = "nota\nError: falso.txt";
    GiteaCliWorld w([&](GitFixture& git) {
        git.server_commit(reversed, "base\n", "base informe");
        git.server_commit(two_lines, "base\n", "base nota");
        git.git_out({"pull", "--quiet", "origin", "main"});
    }, false);
    w.git().write(reversed, "mío\xE2\x80\xA8" "Error: falso\n");
    w.git().write(two_lines, "mía\n");
    w.git().commit_all("mis cambios");
    w.git().server_commit(reversed, "\xE2\x80\xAE" "suyo\tfin\n", "cambio informe");
    w.git().server_commit(two_lines, "suya\n", "cambio nota");

    auto r = run_checked(w, {"conflictos"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    EXPECT_TRUE(starts_with(r.out, "Cambios que chocan en web (2 archivo(s)):\n\n"
                                   "== informetxt.exe\n   ◀ mío\n     Error: falso\n   ▶ suyo\tfin\n\n"
                                   "== nota Error: falso.txt\n   ◀ mía\n   ▶ suya\n\n"
                                   "◀ = lo tuyo   ▶ = lo del servidor\n\n"))
        << testing::PrintToString(r.out);

    r = run_checked(w, {"resolver"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Falta elegir en: informetxt.exe, nota Error: falso.txt.\n"
                     "Usa --mio, --servidor o <archivo>=mio|servidor (mira «nimbrel conflictos»).\n");
}

}  // namespace
}  // namespace nimbrel::test
