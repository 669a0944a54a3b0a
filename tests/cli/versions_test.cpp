// Published versions and the lists of actions and runs through the real
// nimbrel-cli against the test Gitea server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gitea_cli_world.h"

namespace nimbrel::test {
namespace {

TEST(Cli2Versions, ProposalPublishAndList) {
    GiteaCliWorld w(prepare_actions);
    auto r = w.run({"versiones"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Versiones publicadas de web (la más reciente primero):\n  v1.4.2\n");

    // Only the proposal: nothing published, nothing recorded.
    r = w.run({"publicar"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Última versión: v1.4.2\n"
              "Elige qué tipo de versión publicar:\n"
              "  nimbrel publicar --correccion   → v1.4.3  (arreglos)\n"
              "  nimbrel publicar --mejora       → v1.5.0  (novedades)\n"
              "  nimbrel publicar --importante   → v2.0.0  (cambios grandes)\n"
              "  nimbrel publicar --version vX.Y.Z\n");
    EXPECT_TRUE(w.world().queued_events().empty());

    r = w.run({"publicar", "--mejora", "-m", "Informes nuevos"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Publicando la versión v1.5.0 de web…\nVersión v1.5.0 publicada.\n");
    EXPECT_EQ(GitFixture::plain_git(w.bare(), {"tag", "--list", "v1.5.0", "--format=%(contents:subject)"}),
              "Informes nuevos\n");
    EXPECT_EQ(w.event_kinds(), std::vector<std::string>{"version_publicada"});

    // The positional word wins over the flag; the tag operation refuses a
    // version that exists.
    r = w.run({"publicar", "v1.5.0", "--importante"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Publicando la versión v1.5.0 de web…\n");
    EXPECT_EQ(r.err, "Error: La versión v1.5.0 ya existe.\n");

    r = w.run({"versiones"});
    EXPECT_EQ(r.out, "Versiones publicadas de web (la más reciente primero):\n  v1.5.0\n  v1.4.2\n");

    ASSERT_EQ(w.run({"crear", "arreglo"}).status, 0);
    r = w.run({"publicar", "--correccion"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Las versiones se publican desde la principal (nimbrel cambiar principal).\n");
}

TEST(Cli2Versions, ActionsAndRuns) {
    GiteaCliWorld w(prepare_actions);
    auto r = w.run({"acciones"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Acciones de web (se lanzan sobre la versión v1.4.2):\n\n"
              "  «Actualizar»\n"
              "     Campos: --entorno=… [pre|pro] (por defecto: pre) *, --dry_run=…\n\n"
              "  «Borrar datos»  (delicada)\n"
              "     Campos: --motivo=… *\n\n"
              "Para lanzar una:  nimbrel lanzar \"<acción>\" [--campo=valor …] [--seguir]\n");

    r = w.run({"ejecuciones"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "web aún no tiene ejecuciones.\n");

    // Runs on tags come without a head branch. A queued run has the epoch as
    // its start and no creation time, so it shows no time; an older server's
    // queued run shows its creation time instead.
    w.control("add_run", {{"workflow", "viejo.yml"}, {"ref", "refs/tags/v1.0.0"}, {"run_plan", {"success"}},
                          {"started_at", "2026-03-01T09:05:33Z"}});
    w.control("add_run", {{"workflow", "viejo.yml"}, {"ref", "refs/tags/v1.0.0"}, {"run_plan", {"queued"}},
                          {"extra", {{"created_at", "2026-03-02T09:00:00Z"}}}});
    w.control("add_run", {{"workflow", "actualizar.yml"}, {"ref", "refs/tags/v1.4.2"}, {"run_plan", {"queued"}},
                          {"created_at", "2026-03-02T10:00:00Z"}});
    r = w.run({"ejecuciones"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Últimas ejecuciones de web:\n"
              "  En cola     Actualizar                   v1.4.2     \n"
              "  En cola     viejo.yml                    v1.0.0     2026-03-02 09:00\n"
              "  Correcto    viejo.yml                    v1.0.0     2026-03-01 09:05\n");

    // Off the default branch the actions are listed with the reason they
    // cannot be launched now.
    ASSERT_EQ(w.run({"crear", "arreglo"}).status, 0);
    r = w.run({"acciones"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.out, "Acciones de web — ahora no se pueden lanzar: Las acciones se lanzan desde la "
                                   "principal (nimbrel cambiar principal).\n\n  «Actualizar»\n"))
        << r.out;
}

}  // namespace
}  // namespace nimbrel::test
