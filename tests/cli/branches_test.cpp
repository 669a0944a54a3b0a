// Working versions and colliding changes through the real nimbrel-cli.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gitea_cli_world.h"

namespace nimbrel::test {
namespace {

TEST(Cli2Branches, ListThenDeleteAfterAskingOnStandardInput) {
    // Two commits are made on a server branch «informe», and a fetch lets the local clone see that
    // branch and count its commits.
    GiteaCliWorld w([](GitFixture& git) {
        git.server_commit("a.txt", "uno\n", "uno", "informe");
        git.server_commit("b.txt", "dos\n", "dos", "informe");
        git.git_out({"fetch", "--quiet", "origin"});
    });
    auto r = w.run({"versiones-trabajo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.out, "Versiones de trabajo de web:\n\n")) << r.out;
    // The default branch is listed as «principal», with its real name in brackets and a marker for
    // the current branch.
    EXPECT_NE(r.out.find("  principal (main) ← estás aquí\n"), std::string::npos) << r.out;
    // The count of 2 matches the two server commits that «informe» holds beyond main.
    EXPECT_NE(r.out.find("  informe  · 2 cambio(s) sin integrar\n"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(r.out, "\n  nimbrel crear <nombre>     Crear una nueva desde la principal\n"
                                 "  nimbrel cambiar <nombre>   Cambiar a otra («principal» para volver)\n"
                                 "  nimbrel eliminar <nombre>  Borrarla de tu equipo y del servidor\n"))
        << r.out;
    // «trabajo» is another word for the same listing and gives identical output.
    EXPECT_EQ(w.run({"trabajo"}).out, r.out);

    const std::string warning = "Atención: «informe» tiene 2 cambio(s) que no están en la principal y se perderán.\n";
    const std::string question = "Se borrará «informe» de tu equipo y del servidor. ¿Seguro? (s/n): ";
    // A closed input with no answer, a plain «n» and the near-miss «sii» all decline. The warning
    // and the question are printed each time, and the branch stays on the server.
    for (std::string answer : {"", "n\n", "sii\n"}) {
        r = w.run({"eliminar", "informe"}, answer);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, warning + question + "No se ha borrado nada.\n");
        EXPECT_TRUE(w.server_has_branch("informe"));
    }
    // Surrounding spaces, the capital letter and the accent are all accepted, so «  Sí » counts as
    // yes.
    r = w.run({"eliminar", "informe"}, "  Sí \n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, warning + question + "Se ha borrado la versión de trabajo «informe».\n");
    EXPECT_FALSE(w.server_has_branch("informe"));
}

TEST(Cli2Branches, CreateAndSwitch) {
    GiteaCliWorld w;
    // The name is trimmed and lowercased, and the accent is dropped (ñ becomes n). Spaces, «_» and
    // «/» each become a hyphen. So "  Mejora Informes de Año_2025/Q1 " becomes
    // "mejora-informes-de-ano-2025-q1".
    auto r = w.run({"crear", "  Mejora Informes de Año_2025/Q1 "});
    ASSERT_EQ(r.status, 0) << r.err;
    // The new branch exists only locally until the next save and upload.
    EXPECT_EQ(r.out, "Versión de trabajo «mejora-informes-de-ano-2025-q1» creada. Se publicará al guardar y subir.\n");
    EXPECT_EQ(w.current_branch(), "mejora-informes-de-ano-2025-q1");

    // «principal» stands for the default branch, whose real name «main» is what the message shows.
    r = w.run({"cambiar", "principal"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Ahora trabajas en «main».\n");
    EXPECT_EQ(w.current_branch(), "main");
    r = w.run({"cambiar", "mejora-informes-de-ano-2025-q1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Ahora trabajas en «mejora-informes-de-ano-2025-q1».\n");

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // «¿…?» keeps no usable character after the name is normalised, so it is refused as an empty
    // name rather than as a missing argument.
    const std::vector<Case> refusals = {
        {{"crear"}, "Indica el nombre: nimbrel crear <nombre>"},
        {{"crear", "¿…?"}, "Indica un nombre para la versión de trabajo."},
        {{"cambiar"}, "Indica a cuál: nimbrel cambiar <nombre> (o «principal»)"},
        // git would read these as options: "-" is the previous branch, "-C" resets one.
        {{"cambiar", "-"}, "No existe la versión de trabajo «-»."},
        {{"cambiar", "-Cmain"}, "No existe la versión de trabajo «-Cmain»."},
    };
    // main's commit is recorded so the check after the loop can show that «-Cmain» was never
    // passed to git as a reset.
    const std::string main_before = w.git().git_out({"rev-parse", "main"});
    for (const auto& c : refusals) {
        r = w.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // After every refusal the current branch and main are unchanged, and nothing was written to
    // standard output.
    EXPECT_EQ(w.current_branch(), "mejora-informes-de-ano-2025-q1");
    EXPECT_EQ(w.git().git_out({"rev-parse", "main"}), main_before);
}

TEST(Cli2Branches, DeleteRefusals) {
    GiteaCliWorld w([](GitFixture& git) {
        git.server_commit("a.txt", "uno\n", "uno", "informe");
        git.server_commit("c.txt", "tres\n", "tres", "borrador");
        git.git_out({"fetch", "--quiet", "origin"});
    });
    // An open review request is opened from «informe» into main; «borrador» has none.
    w.control("create_pull", {{"author", "ana"}, {"head", "informe"}, {"base", "main"}, {"title", "Informe anual"}});

    auto r = w.run({"eliminar"});
    EXPECT_EQ(r.err, "Error: Indica cuál: nimbrel eliminar <nombre>\n");
    r = w.run({"eliminar", "nada"});
    EXPECT_EQ(r.err, "Error: No existe la versión de trabajo «nada».\n");
    // «--si» skips only the question: an open review request still blocks the deletion, and the
    // branch stays on the server.
    r = w.run({"eliminar", "informe", "--si"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: «informe» tiene una solicitud de revisión abierta («Informe anual»). Intégrala antes de borrarla.\n");
    EXPECT_TRUE(w.server_has_branch("informe"));

    // Not knowing whether a request is open is no licence to delete.
    w.gitea().script("GET", "/pulls", 500, R"({"message":"fallo interno"})");
    r = w.run({"eliminar", "borrador", "--si"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.err, "Error: No se pudo comprobar si «borrador» tiene una solicitud de revisión abierta ("))
        << r.err;
    EXPECT_TRUE(ends_with(r.err, "). No se ha borrado nada.\n")) << r.err;
    EXPECT_TRUE(w.server_has_branch("borrador"));

    r = w.run({"eliminar", "borrador", "--si"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With «--si» there is no question, but the warning about the one unintegrated commit is still
    // printed before the deletion.
    EXPECT_EQ(r.out, "Atención: «borrador» tiene 1 cambio(s) que no están en la principal y se perderán.\n"
                     "Se ha borrado la versión de trabajo «borrador».\n");
    EXPECT_FALSE(w.server_has_branch("borrador"));
}

// The project and the server both change a.txt and b.txt (round `n`).
void make_collision(GiteaCliWorld& w, int n) {
    // The local commit changes the second line of a.txt and all of b.txt. Conflicting server
    // commits land on the same lines. b.txt is written locally with CRLF, so the Resolutions test
    // can check that the chosen side's line ending survives.
    const std::string tag = std::to_string(n);
    w.git().write("a.txt", "comun\nmio a " + tag + "\n");
    w.git().write("b.txt", "mio b " + tag + "\r\n");
    w.git().commit_all("mis cambios " + tag);
    w.git().server_commit("a.txt", "comun\nsuyo a " + tag + "\n", "cambio a " + tag);
    w.git().server_commit("b.txt", "suyo b " + tag + "\n", "cambio b " + tag);
}

// A project whose a.txt and b.txt collide with the server's (round 1).
std::unique_ptr<GiteaCliWorld> colliding_world() {
    auto w = std::make_unique<GiteaCliWorld>([](GitFixture& git) {
        // Both files get a shared base on the server that is pulled locally before the first
        // collision is made. That way each later round conflicts only on the changed lines.
        git.server_commit("a.txt", "comun\nbase a\n", "base a");
        git.server_commit("b.txt", "base b\n", "base b");
        git.git_out({"pull", "--quiet", "origin", "main"});
    }, false);
    make_collision(*w, 1);
    return w;
}

// Every "resolver" records one event; "conflictos" records nothing.
void expect_resolution_events(GiteaCliWorld& w, const std::vector<std::string>& errors) {
    // An empty entry in errors stands for a successful resolution. The defaults passed to value()
    // never match the expected value, so an event missing «ok» or «error» fails. Successful events
    // must therefore carry an empty «error».
    const auto events = w.world().queued_events();
    ASSERT_EQ(events.size(), errors.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool refused = !errors[i].empty();
        EXPECT_EQ(events[i].value("tipo", ""), "conflicto_resuelto") << i;
        EXPECT_EQ(events[i].value("ok", refused), !refused) << i;
        EXPECT_EQ(events[i].value("error", "?"), errors[i]) << i;
    }
}

TEST(Cli2Conflicts, PreviewAndRefusals) {
    auto world = colliding_world();
    GiteaCliWorld& w = *world;
    auto r = w.run({"conflictos"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The preview shows only the colliding lines, one from each side. The shared line «comun» is
    // not repeated.
    EXPECT_EQ(r.out,
              "Cambios que chocan en web (2 archivo(s)):\n\n"
              "== a.txt\n   ◀ mio a 1\n   ▶ suyo a 1\n\n"
              "== b.txt\n   ◀ mio b 1\n   ▶ suyo b 1\n\n"
              "◀ = lo tuyo   ▶ = lo del servidor\n\n"
              "Para resolverlo, quedándote con una versión entera de cada archivo:\n"
              "  nimbrel resolver --mio            Todo con lo tuyo\n"
              "  nimbrel resolver --servidor       Todo con lo del servidor\n"
              "  nimbrel resolver <archivo>=mio <archivo>=servidor   Archivo a archivo\n");

    struct Refusal {
        std::vector<std::string> args;
        std::string error;
    };
    // «a=b=mio» is split at its first «=», and the value «b=mio» is refused before the unknown
    // path «a» is noticed. «A.txt» is refused because paths must match exactly, whereas the
    // Resolutions test accepts «MIO» and «mío».
    const std::vector<Refusal> refusals = {
        {{"resolver"},
         "Falta elegir en: a.txt, b.txt.\nUsa --mio, --servidor o <archivo>=mio|servidor (mira «nimbrel conflictos»)."},
        {{"resolver", "a.txt=mio"},
         "Falta elegir en: b.txt.\nUsa --mio, --servidor o <archivo>=mio|servidor (mira «nimbrel conflictos»)."},
        {{"resolver", "a.txt"}, "No entiendo «a.txt». Usa <archivo>=mio o <archivo>=servidor."},
        {{"resolver", "--mio", "a.txt=Quizás"}, "«Quizás» no vale: usa mio o servidor."},
        {{"resolver", "--mio", "a=b=mio"}, "«b=mio» no vale: usa mio o servidor."},
        {{"resolver", "--mio", "A.txt=mio"}, "«A.txt» no es uno de los archivos que chocan."},
    };
    // HEAD and the working file are recorded so the checks after the loop can show that the
    // refusals left both untouched.
    const std::string head = w.git().git_out({"rev-parse", "HEAD"});
    std::vector<std::string> errors;
    for (const auto& c : refusals) {
        r = w.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        // The event keeps the first line of the error.
        errors.push_back(c.error.substr(0, c.error.find('\n')));
    }
    EXPECT_EQ(w.git().git_out({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(w.git().read("a.txt"), "comun\nmio a 1\n");
    // Each refused «resolver» recorded one event, while the earlier «conflictos» recorded none.
    expect_resolution_events(w, errors);
}

TEST(Cli2Conflicts, Resolutions) {
    auto world = colliding_world();
    GiteaCliWorld& w = *world;
    struct Resolution {
        std::vector<std::string> args;
        std::string a, b;
    };
    // In the second round the per-file «b.txt=mío» overrides the global «--servidor». Each
    // expected text carries its round number, because every round collides again on top of what
    // the previous round pushed.
    const std::vector<Resolution> resolutions = {
        {{"resolver", "--mio"}, "comun\nmio a 1\n", "mio b 1\r\n"},
        {{"resolver", "--servidor", "b.txt=mío"}, "comun\nsuyo a 2\n", "mio b 2\r\n"},
        {{"resolver", "a.txt=MIO", "b.txt=servidor"}, "comun\nmio a 3\n", "suyo b 3\n"},
    };
    int round = 1;
    for (const auto& c : resolutions) {
        // Round 1 uses the collision made by colliding_world. Later rounds make a fresh one on top
        // of the previous resolution.
        if (round > 1) make_collision(w, round);
        ++round;
        auto r = w.run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Juntando y subiendo…\nCambios juntados y subidos al servidor.\n");
        EXPECT_EQ(w.git().read("a.txt"), c.a);
        EXPECT_EQ(w.git().read("b.txt"), c.b);
        // What was settled is on the server.
        EXPECT_EQ(GitFixture::plain_git(w.bare(), {"show", "main:b.txt"}), c.b);
    }
    // A vector of empty strings, one per round, expects every resolution to have succeeded.
    expect_resolution_events(w, std::vector<std::string>(resolutions.size()));
}

// A working version that changed a file the default branch deleted: the sides
// are the working version and the default branch.
TEST(Cli2Conflicts, AgainstTheDefaultBranchWithADeletedFile) {
    GiteaCliWorld w([](GitFixture& git) {
        // a.txt is changed on «tema» while main deletes it. The clone is left on «tema», so the
        // collision is between the working version and the default branch.
        git.server_commit("a.txt", "base\n", "base");
        git.server_commit("a.txt", "tema\n", "tema", "tema");
        git.server_remove("a.txt", "fuera", "main");
        git.git_out({"fetch", "--quiet", "origin"});
        git.git_out({"switch", "--quiet", "tema"});
    }, false);
    auto r = w.run({"conflictos"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.out, "Cambios que chocan en web (1 archivo(s)):\n\n"
                                   "== a.txt\n   lo de la principal: borrado · lo de «tema»: modificado\n\n"
                                   "◀ = lo de «tema»   ▶ = lo de la principal\n\n"))
        << r.out;
    EXPECT_NE(r.out.find("  nimbrel resolver --servidor       Todo con lo de la principal\n"), std::string::npos);

    // «--principal» takes the default branch's side, which here is the deletion. The project stays
    // on «tema» instead of switching to main.
    r = w.run({"resolver", "--principal"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(w.git().exists("a.txt"));
    EXPECT_EQ(w.current_branch(), "tema");
}

// A collaborator's file named ":!zzz" (to git, "every path but zzz") collides
// together with a.txt and b.txt: settling it touches that file alone, through
// the test server, with one choice for all and with mixed choices.
TEST(Cli2Conflicts, AFileNamedLikeAPatternSettlesOnlyItself) {
    const std::vector<std::string> colliding = {":!zzz", "a.txt", "b.txt"};
    GiteaCliWorld w([&](GitFixture& git) {
        // zzz exists so that a path misread by git as «everything but zzz» would have something to
        // leave alone. The expected trees below keep zzz at its first content.
        git.server_commit("zzz", "zzz\n", "zzz");
        for (const auto& path : colliding) git.server_commit(path, "base\n", "base " + path);
        git.git_out({"pull", "--quiet", "origin", "main"});
    });
    struct Round {
        std::vector<std::string> args;
        std::map<std::string, std::string> kept;  // path -> "mio" or "suyo"
    };
    const std::vector<Round> rounds = {
        {{"resolver", "--mio"}, {{":!zzz", "mio"}, {"a.txt", "mio"}, {"b.txt", "mio"}}},
        {{"resolver", "--mio", ":!zzz=servidor", "b.txt=servidor"},
         {{":!zzz", "suyo"}, {"a.txt", "mio"}, {"b.txt", "suyo"}}},
        {{"resolver", "--servidor", ":!zzz=mio"}, {{":!zzz", "mio"}, {"a.txt", "suyo"}, {"b.txt", "suyo"}}},
    };
    int n = 0;
    for (const auto& round : rounds) {
        // The tag makes each round's text unique, e.g. " 1\n". In round 1 each file holds "mio
        // 1\n" locally and "suyo 1\n" on the server.
        const std::string tag = " " + std::to_string(++n) + "\n";
        for (const auto& path : colliding) {
            // The local edits are written but not committed, and the server then changes the same
            // three files.
            w.git().write(path, "mio" + tag);
            w.git().server_commit(path, "suyo" + tag, "cambio" + tag);
        }
        // «subir» is refused and lists all three colliding files, including «:!zzz», as the files
        // affected.
        auto r = w.run({"subir"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nArchivos afectados:\n  - :!zzz\n  - a.txt\n  - b.txt\n"), std::string::npos) << r.err;

        r = w.run(round.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Juntando y subiendo…\nCambios juntados y subidos al servidor.\n");
        std::map<std::string, std::string> expected = {{"README.md", "hola\n"}, {"zzz", "zzz\n"}};
        // Each kept side maps to its own text, e.g. «suyo» plus the tag gives "suyo 2\n".
        // README.md and zzz are expected unchanged.
        for (const auto& [path, side] : round.kept) expected[path] = side + tag;
        EXPECT_EQ(GitFixture::files_at(w.bare(), "main"), expected) << n;
        // The local project must end up with exactly the same files and contents as the server's
        // main.
        EXPECT_EQ(GitFixture::files_under(w.git().project()), expected) << n;
    }
}

}  // namespace
}  // namespace nimbrel::test
