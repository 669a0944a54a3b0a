// Review requests through the real nimbrel-cli against the test Gitea server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gitea_cli_world.h"

namespace nimbrel::test {
namespace {

// A member of a JSON object; empty, false or 0 when there is none.
std::string text_of(const Json& j, const char* key) {
    // The member's presence and type are checked before get, so a missing key or a value of
    // another type gives "" instead of throwing.
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
// The flag is false unless the member exists, is a boolean and is true.
bool flag_of(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// Reads the fake server's whole state and scans repo "web" for the pull with this number. When
// there is none it returns a null Json, on which text_of and flag_of give "" and false.
Json pull_state(GiteaCliWorld& w, int number) {
    const Json state = w.gitea().control("state");
    for (const auto& repo : state["repos"])
        if (repo.value("name", "") == "web")
            for (const auto& pull : repo["pulls"])
                if (pull.value("number", 0) == number) return pull;
    return Json();
}

// The reviews posted on request 1, as "{event}: {body}".
std::vector<std::string> posted_reviews(GiteaCliWorld& w) {
    std::vector<std::string> out;
    for (const auto& request : w.gitea().requests_matching("POST", "/pulls/1/reviews")) {
        // A body that does not parse becomes a null Json, so its line reads ": ".
        Json body = json_parse(request.body).value_or(Json());
        out.push_back(text_of(body, "event") + ": " + text_of(body, "body"));
    }
    return out;
}

std::vector<std::string> requested_logins(const Json& pull) {
    std::vector<std::string> logins;
    for (const auto& user : pull["requested_reviewers"]) logins.push_back(user.value("login", ""));
    return logins;
}

// main is protected and needs two approvals, so a single reviewer is refused and the possible
// reviewers are listed. No POST to /pulls is sent in that case.
TEST(Cli2Reviews, RequestNeedsEnoughReviewersAndReusesTheOpenRequest) {
    GiteaCliWorld w([](GitFixture& git) { prepare_working_version(git, "mejora_informes-anual"); });
    w.control("set_branch", {{"branch", "main"}, {"protected", true}, {"required_approvals", 2}});

    auto r = w.run({"solicitar-revision", "--revisor", "bea"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Este proyecto exige 2 aprobación(es): indica revisores con --revisor <usuario>.\n"
              "Pueden revisar: bea, carlos\n");
    EXPECT_TRUE(w.gitea().requests_matching("POST", "/pulls").empty());

    // With two reviewers, request #1 is created with its title taken from the branch name, where
    // "_" and "-" become spaces, and its body from --descripcion.
    r = w.run({"solicitar-revision", "--revisor", "bea", "--revisor", "carlos", "--descripcion", "Léelo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Solicitud de revisión enviada a bea, carlos. Número: equipo/web#1\n");
    Json pull = pull_state(w, 1);
    EXPECT_EQ(text_of(pull, "title"), "mejora informes anual");
    EXPECT_EQ(text_of(pull, "body"), "Léelo");
    EXPECT_EQ(requested_logins(pull), (std::vector<std::string>{"bea", "carlos"}));

    // Asked again: the open request is reused, its title left alone.
    r = w.run({"revision", "--titulo", "Otro título", "--revisor", "carlos", "--revisor", "bea"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Solicitud de revisión enviada a carlos, bea. Número: equipo/web#1\n");
    // The "$" anchors the pattern, so only the POST that creates a request is counted, not those
    // sent to /pulls/1/….
    EXPECT_EQ(w.gitea().requests_matching("POST", "/pulls$").size(), 1u);
    EXPECT_EQ(text_of(pull_state(w, 1), "title"), "mejora informes anual");

    // The request is closed on the server directly, so integrar finds no open request for this
    // branch.
    w.control("set_pull", {{"number", 1}, {"state", "closed"}});
    r = w.run({"integrar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No hay ninguna solicitud abierta para esta versión de trabajo.\n");

    auto kinds = w.event_kinds();
    EXPECT_EQ(kinds, (std::vector<std::string>{"revision_solicitada", "revision_solicitada", "revision_solicitada",
                                               "revision_integrada"}));
}

// With no protection on main, the request is merged at once. The user is switched to main, and the
// branch is deleted on the server and locally.
TEST(Cli2Reviews, WithoutRequiredApprovalsTheRequestIsIntegratedAtOnce) {
    GiteaCliWorld w([](GitFixture& git) { prepare_working_version(git, "informe"); });
    auto r = w.run({"solicitar-revision"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Este proyecto no exige revisión: se integra directamente.\n"
              "Cambios integrados en la versión principal.\n"
              "Has vuelto a la versión principal y «informe» se ha borrado.\n");
    EXPECT_EQ(w.current_branch(), "main");
    EXPECT_EQ(w.git().read("informe.txt"), "primer informe\n");
    EXPECT_FALSE(w.server_has_branch("informe"));
    // rev-parse --verify --quiet fails when the local branch no longer exists.
    EXPECT_TRUE(w.git().git({"rev-parse", "--verify", "--quiet", "refs/heads/informe"}).ok() == false);

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // These run on main after the integration, where each command lacks the request or the branch
    // it needs.
    const std::vector<Case> refusals = {
        {{"solicitar-revision"}, "La revisión se pide desde una versión de trabajo (nimbrel crear <nombre>)."},
        {{"integrar"}, "Estás en la principal: indica qué solicitud integrar (<proyecto>#<n>)."},
        {{"aprobar"}, "Indica la solicitud: <proyecto>#<número> (mira «nimbrel revisiones»)."},
    };
    for (const auto& c : refusals) {
        r = w.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args[0];
    }
}

TEST(Cli2Reviews, ApprovalThatCompletesTheRequiredOnesIntegrates) {
    GiteaCliWorld w([](GitFixture& git) { git.server_commit("informe.txt", "de bea\n", "Informe", "informe"); });
    w.control("set_branch", {{"branch", "main"}, {"protected", true}, {"required_approvals", 2}});
    w.control("create_pull", {{"author", "bea"}, {"head", "informe"}, {"base", "main"}, {"title", "Informe"},
                              {"reviewers", {"ana", "carlos"}}});
    // A second configured project, whose folder the command is typed in.
    const fs::path api = w.world().env().root() / "api";
    fs::create_directories(api);
    // The second project's folder is the one the command runs in, so folder resolution alone would
    // pick api.
    w.world().set_projects({w.world().web_project(), Project{"equipo/api", "api", "equipo", "api", "", api.string()}});

    // The reference web#1 overrides the folder. The surrounding spaces of the -m text are trimmed
    // before the review is posted.
    auto r = w.world().run({"aprobar", "web#1", "-m", "  Bien hecho  "}, "", {}, api);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Aprobada. Falta la aprobación de otros revisores para integrarla.\n");
    EXPECT_EQ(posted_reviews(w), (std::vector<std::string>{"APPROVED: Bien hecho"}));

    // The server records carlos's approval, so the next approval completes the two required and
    // merges the request.
    w.control("add_review", {{"number", 1}, {"user", "carlos"}, {"state", "APPROVED"}});
    r = w.world().run({"aprobar", "web#1"}, "", {}, api);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Aprobada. Ya tiene todas las aprobaciones: se integra.\nCambios integrados en la versión principal.\n");
    EXPECT_TRUE(flag_of(pull_state(w, 1), "merged"));
    // The merged file is read from main in the bare server repository, not from the working copy.
    EXPECT_EQ(GitFixture::plain_git(w.bare(), {"show", "main:informe.txt"}), "de bea\n");
    EXPECT_EQ(w.current_branch(), "main");

    // The events name the project of the reference, not the folder's.
    auto events = w.world().queued_events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(text_of(e, "tipo"), "revision_aprobada");
        EXPECT_EQ(text_of(e, "proyecto"), "equipo/web");
        EXPECT_EQ(text_of(e, "versionTrabajo"), "Principal");
    }
}

// equipo/otro has no configured project, so the reference keeps the owner and repo as typed. The
// event then carries "Equipo/Otro" in that spelling and an empty working version.
TEST(Cli2Reviews, ApprovingARequestOfARepositoryWithoutLocalProject) {
    GiteaCliWorld w;
    w.gitea().create_repo("equipo", "otro");
    w.gitea().control("commit", {{"owner", "equipo"}, {"name", "otro"}, {"branch", "arreglo"},
                                 {"files", {{"arreglo.txt", "hecho\n"}}}});
    w.gitea().control("create_pull",
                      {{"owner", "equipo"}, {"name", "otro"}, {"author", "bea"}, {"head", "arreglo"}, {"base", "main"}});
    auto r = w.run({"aprobar", "Equipo/Otro#1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Aprobada. Ya tiene todas las aprobaciones: se integra.\nCambios integrados en la versión principal.\n");
    auto events = w.world().queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_of(events[0], "proyecto"), "Equipo/Otro");
    EXPECT_EQ(text_of(events[0], "versionTrabajo"), "");
}

TEST(Cli2Reviews, MergeRefusalsChangeRequestsAndTheList) {
    GiteaCliWorld w([](GitFixture& git) {
        git.server_commit("informe.txt", "de bea\n", "Informe", "informe");
        git.server_commit("mio.txt", "de ana\n", "Mío", "mio");
    });
    w.control("create_pull", {{"author", "bea"}, {"head", "informe"}, {"base", "main"}, {"title", "Informe anual"},
                              {"reviewers", {"ana"}}});
    w.control("create_pull", {{"author", "ana"}, {"head", "mio"}, {"base", "main"}, {"title", "Mi cambio"}});

    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Each row scripts the server's answer to the merge POST. A JSON message on a 405 is appended
    // to the refusal, a body that is not JSON adds nothing, and a 409 gives the advice to bring in
    // the news. Nothing is written to standard output.
    const std::vector<Case> refusals = {
        {405, R"({"message":"Does not have enough approvals"})",
         "Todavía no se puede integrar: faltan aprobaciones o comprobaciones Does not have enough approvals"},
        {405, "<html>no</html>", "Todavía no se puede integrar: faltan aprobaciones o comprobaciones"},
        {409, R"({"message":"head out of date"})",
         "Los cambios chocan con la principal. Usa «nimbrel traer-novedades» y vuelve a intentarlo."},
    };
    for (const auto& c : refusals) {
        w.gitea().script("POST", "/pulls/1/merge", c.status, c.body);
        auto r = w.run({"integrar", "web#1"});
        EXPECT_EQ(r.status, 1) << c.body;
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.body;
        EXPECT_EQ(r.out, "") << c.body;
    }
    EXPECT_FALSE(flag_of(pull_state(w, 1), "merged"));

    w.control("create_pull", {{"author", "carlos"}, {"head", "informe"}, {"base", "mio"}, {"title", "Sobre lo tuyo"},
                              {"reviewers", {"ana"}}});
    auto r = w.run({"revisiones"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pending list puts #3 before #1. It shows the author's full name when the server has one
    // ("Bea Revisora") and the login otherwise.
    EXPECT_EQ(r.out,
              "Pendientes de tu aprobación (2):\n"
              "  equipo/web#3     Sobre lo tuyo  — de carlos\n"
              "  equipo/web#1     Informe anual  — de Bea Revisora\n"
              "\nTus solicitudes abiertas (1):\n"
              "  equipo/web#2     Mi cambio\n"
              "\n  nimbrel aprobar <proyecto>#<n>            Aprobar (e integrar si ya está todo)\n"
              "  nimbrel pedir-cambios <proyecto>#<n> -m \"…\"  Pedir cambios con un comentario\n"
              "  nimbrel integrar [<proyecto>#<n>]         Integrar una solicitud aprobada\n");

    // An empty or all-space comment is refused before any request, as the check on /reviews below
    // confirms.
    for (std::string comment : {"", "   "}) {
        std::vector<std::string> args = {"pedir-cambios", "web#1"};
        if (!comment.empty()) args.insert(args.end(), {"-m", comment});
        auto r = w.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Explica qué cambios hacen falta con -m \"…\".\n");
    }
    EXPECT_TRUE(w.gitea().requests_matching("POST", "/reviews").empty());
    // The long form --mensaje works like -m and is trimmed the same way.
    r = w.run({"pedir-cambios", "web#1", "--mensaje", " Falta el índice "});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Se han pedido cambios al autor.\n");
    EXPECT_EQ(posted_reviews(w), (std::vector<std::string>{"REQUEST_CHANGES: Falta el índice"}));

    // The second list is optional: its failure leaves it empty.
    w.gitea().script("GET", "created=true", 500, R"({"message":"roto"})");
    r = w.run({"revisiones"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nTus solicitudes abiertas (0):\n\n"), std::string::npos) << r.out;

    // The server's own refusals: a request closed without merging is not
    // found (404), a merged one is refused with an empty reason (405).
    w.control("set_pull", {{"number", 2}, {"state", "closed"}});
    // The 404 comes from the server's own refusal, with no scripted answer involved.
    r = w.run({"integrar", "web#2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: El servidor no encuentra lo que se ha pedido.\n");
    w.control("set_pull", {{"number", 2}, {"merged", true}});
    r = w.run({"integrar", "web#2"});
    EXPECT_EQ(r.status, 1);
    // The merged request is refused with an empty reason, so the message ends without one.
    EXPECT_EQ(r.err, "Error: Todavía no se puede integrar: faltan aprobaciones o comprobaciones\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace nimbrel::test
