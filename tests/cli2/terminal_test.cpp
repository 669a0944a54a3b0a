// Text that other people control (review titles, names, branches, runs,
// workflow files, the server's failures) reaches the terminal through the real
// nimbrel-cli with its control sequences shown as text, never obeyed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli2_world.h"

namespace nimbrel::test {
namespace {

struct Hostile {
    std::string raw;    // what the other side sends
    std::string shown;  // what the terminal receives
};

// Each one, if it reached a terminal as is, would do something to it.
const std::vector<Hostile> kHostile = {
    {"\x1b]0;Hackeado\x07", "\uFFFD]0;Hackeado\uFFFD"},  // window title (OSC)
    {"\x1b]52;c;aG9sYQ==\x07", "\uFFFD]52;c;aG9sYQ==\uFFFD"},  // clipboard (OSC 52)
    {"\x1b[2J", "\uFFFD[2J"},                                  // clear the screen (CSI)
    {"\x1b[8moculto", "\uFFFD[8moculto"},                      // hide what follows
    {"\x1b", "\uFFFD"},                                        // a lone ESC
    {"\xC2\x9B" "2J", "\uFFFD" "2J"},                          // C1 CSI (U+009B)
    {"x\x7F", "x\uFFFD"},                                      // DEL
    {"\rTodo bien", "\uFFFDTodo bien"},                        // a bare CR overwriting the line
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

ProcessResult run_checked(Cli2World& w, const std::vector<std::string>& args) {
    ProcessResult r = w.run(args);
    expect_terminal_safe(r.out, args.front() + " (salida)");
    expect_terminal_safe(r.err, args.front() + " (errores)");
    return r;
}

bool has_line(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

TEST(Cli2Terminal, ReviewTitlesAuthorsAndServerFailures) {
    // One working version per request: informe0 … informe8.
    Cli2World w([](GitFixture& git) {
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
        const std::string number = std::to_string(i + 1);
        EXPECT_TRUE(has_line(r.out, "  equipo/web#" + number + "     Arreglo " + kHostile[i].shown +
                                        " fin  — de Autor " + kHostile[i].shown))
            << i << ": " << testing::PrintToString(r.out);
    }
    EXPECT_TRUE(has_line(r.out, "  equipo/web#9     Mío " + kHostile[0].shown + " fin"))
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
    Cli2World w([&](GitFixture& git) {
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
        prepare_actions(git);
        git.git_out({"branch", c1_branch});
        git.git_out({"branch", byte_branch});
    });

    auto r = run_checked(w, {"acciones"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    EXPECT_TRUE(has_line(r.out, "  «Limpiar \uFFFD[2J todo»")) << testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "     Limpia \uFFFD]0;Hackeado\uFFFD los datos")) << testing::PrintToString(r.out);

    r = run_checked(w, {"lanzar", "limpiar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Falta el campo obligatorio --motivo=… (Por qué \uFFFD[8m \uFFFD \uFFFD)\n");

    r = run_checked(w, {"versiones-trabajo"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    EXPECT_TRUE(has_line(r.out, "  arreglo\uFFFD" "2J")) << testing::PrintToString(r.out);
    EXPECT_TRUE(has_line(r.out, "  otro\uFFFD" "2J")) << testing::PrintToString(r.out);

    // Run names come from the server: the columns stay where they are. (The
    // queued runs carry a creation time, as servers before Gitea 1.25 send.)
    for (std::size_t i = 0; i < kHostile.size(); ++i)
        w.control("add_run", {{"workflow", "v" + kHostile[i].raw + ".yml"}, {"ref", "refs/tags/v1.4.2"},
                              {"run_plan", {"queued"}}, {"extra", {{"created_at", "2026-03-02T10:00:00Z"}}}});
    r = run_checked(w, {"ejecuciones"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r.err);
    for (const auto& h : kHostile) {
        const std::string name = "v" + h.shown + ".yml";
        const std::string line = "  En cola     " + name + std::string(28 - count_code_points(name), ' ') +
                                 " v1.4.2     2026-03-02 10:00";
        EXPECT_TRUE(has_line(r.out, line)) << testing::PrintToString(line) << " in " << testing::PrintToString(r.out);
    }
}

}  // namespace
}  // namespace nimbrel::test
