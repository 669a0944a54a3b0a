// Launching an action and following its run through the real nimbrel-cli;
// the test server moves each run one state on at every reading of the runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gitea_cli_world.h"

namespace nimbrel::test {
namespace {

// Returns the JSON body of the index-th workflow dispatch the test server received, counting from
// zero. It returns an empty Json when fewer were sent or the body does not parse, so a missing
// dispatch fails the comparison instead of indexing out of range.
Json dispatch_body(GiteaCliWorld& w, std::size_t index) {
    auto sent = w.gitea().requests_matching("POST", "/actions/workflows/.*/dispatches");
    if (index >= sent.size()) return Json();
    return json_parse(sent[index].body).value_or(Json());
}

TEST(Cli2Launch, FollowedToSuccessAndToFailure) {
    GiteaCliWorld w(prepare_actions);
    // The action is named in capitals and its input as «--Entorno», yet the dispatch below carries
    // «entorno», so action names and option keys match without regard to case. A bare «--dry_run»
    // is sent as the string "true". Both the ref and the «version» input come from the tag v1.4.2
    // named in the first line.
    auto r = w.run({"lanzar", "ACTUALIZAR", "--Entorno=pro", "--dry_run", "--seguir"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Three state lines appear because the server moves the run one state on at each reading:
    // queued, then in progress, then success.
    EXPECT_EQ(r.out, "«Actualizar» lanzada sobre la versión v1.4.2 de web.\n  En cola\n  En curso\n  Correcto\n");
    Json body = dispatch_body(w, 0);
    EXPECT_EQ(json_dump(body), R"({"ref":"refs/tags/v1.4.2","inputs":{"version":"v1.4.2","entorno":"pro","dry_run":"true"}})");

    // From here on, new runs go from queued straight to failure. The followed run therefore prints
    // two state lines and the command exits with status 1, although the dispatch itself succeeded.
    w.gitea().control("set_defaults", {{"run_plan", {"queued", "failure"}}});
    r = w.run({"lanzar", "actualizar.yml", "--dry_run=false", "--seguir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "«Actualizar» lanzada sobre la versión v1.4.2 de web.\n  En cola\n  Falló\n");
    EXPECT_EQ(r.err, "Error: «Actualizar» ha terminado con errores.\n");
    // Index 1 is the second dispatch. No «--entorno» was given, yet «pre» is sent, and
    // «--dry_run=false» reaches the server as the string "false".
    EXPECT_EQ(json_dump(dispatch_body(w, 1)["inputs"]), R"({"version":"v1.4.2","entorno":"pre","dry_run":"false"})");

    // Without «--seguir» the command returns as soon as the dispatch is accepted and prints how to
    // follow the run.
    r = w.run({"lanzar", "actualizar"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "«Actualizar» lanzada sobre la versión v1.4.2 de web.\n"
                     "Sigue su estado con: nimbrel ejecuciones   (o añade --seguir)\n");

    auto events = w.world().queued_events();
    // Each of the three launches records one «accion_lanzada» event. The followed run that failed
    // records ok=false, even though its dispatch was accepted.
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e["tipo"], "accion_lanzada");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_EQ(events[1]["ok"], false);
}

// Without the runs from before the launch, an older run of the same action
// is not the launched one, however it ended. Runs carry no creation time, so
// the new one is recognised once it has started.
TEST(Cli2Launch, AnEarlierRunIsNeverTakenForTheNewOne) {
    GiteaCliWorld w(prepare_actions);
    // This older run of the same action, on the same tag, is planned to end in failure. If it were
    // mistaken for the new run, the command would report «Falló» and exit 1.
    Json old = w.control("add_run", {{"workflow", "actualizar.yml"}, {"ref", "refs/tags/v1.4.2"},
                                     {"run_plan", {"failure"}}, {"created_at", "2020-01-01T00:00:00Z"}});
    Json old_only = {{"workflow_runs", Json::array({old})}, {"total_count", 1}};
    // The first reading of the runs fails with 500, so the runs that existed before the launch are
    // not known. The next reading lists only the old run. The output has no «En cola» line because
    // the new run is only reported once it has started.
    w.gitea().script("GET", "/actions/runs", 500, R"({"message":"roto"})");
    w.gitea().script("GET", "/actions/runs", 200, json_dump(old_only));
    auto r = w.run({"lanzar", "actualizar", "--seguir"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "«Actualizar» lanzada sobre la versión v1.4.2 de web.\n  En curso\n  Correcto\n");
}

TEST(Cli2Launch, RefusalsAndTheQuestionOfADelicateAction) {
    GiteaCliWorld w(prepare_actions);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // «PRO» is refused even though names match without case, so input values must match the
    // allowed list exactly. A «--motivo» made only of spaces counts as missing.
    const std::vector<Case> refusals = {
        {{"lanzar"}, "Indica qué acción: nimbrel lanzar \"<acción>\" (mira «nimbrel acciones»)."},
        {{"lanzar", "Nada"}, "No hay ninguna acción «Nada». Mira «nimbrel acciones»."},
        {{"lanzar", "actualizar", "--entorno=PRO"}, "--entorno solo admite: pre, pro"},
        {{"lanzar", "Borrar datos", "--motivo=  "}, "Falta el campo obligatorio --motivo=… (Por qué)"},
    };
    for (const auto& c : refusals) {
        auto r = w.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args.back();
    }

    // Declined (closed input): nothing launched, nothing recorded.
    auto before = w.world().queued_events().size();
    // No input is given here, so the question for the delicate action gets no yes. Nothing is
    // dispatched and the command still exits 0.
    auto r = w.run({"lanzar", "borrar", "--motivo=limpieza"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "«Borrar datos» es una acción delicada sobre web.\n¿Seguro que quieres lanzarla? (s/n): "
                     "No se ha lanzado nada.\n");
    EXPECT_EQ(w.world().queued_events().size(), before);
    // The pattern covers every dispatch path, so this proves that no workflow at all was
    // dispatched.
    EXPECT_TRUE(w.gitea().requests_matching("POST", "/dispatches").empty());

    // «--si» answers the question in advance, and the workflow's file name «borrar.yml» selects
    // the action as well as its title does. The index is 0 because the declined attempt sent
    // nothing.
    r = w.run({"lanzar", "borrar.yml", "--motivo=limpieza", "--si"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_dump(dispatch_body(w, 0)["inputs"]), R"({"motivo":"limpieza"})");

    // Off the default branch nothing can be launched.
    ASSERT_EQ(w.run({"crear", "arreglo"}).status, 0);
    r = w.run({"lanzar", "actualizar"});
    EXPECT_EQ(r.err, "Error: Las acciones se lanzan desde la principal (nimbrel cambiar principal).\n");
}

}  // namespace
}  // namespace nimbrel::test
