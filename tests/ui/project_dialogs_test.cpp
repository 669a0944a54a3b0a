// The project dialogs in the real window against the test server and real
// repositories: adding projects, working versions, publishing a version, and
// the help dialog that leads to them.
#include <gtest/gtest.h>

#include "git/project_lock.h"
#include "ui/page_steps.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

// Fixture for the dialog tests. Each test calls open_page first, then drives the page with the
// press, type and wait helpers, and checks the results in the server's bare repositories or in the
// working copies.
class ProjectDialogsTest : public PageTest {
protected:
    std::filesystem::path parent() { return env().home() / "Proyectos"; }

    // Signs ana in with her repositories ana/web and ana/docs and a remembered folder.
    void open_page() {
        gitea().add_user("ana", "secreto", "Ana Pérez", "ana@example.com");
        // Created through the control call so it carries a description; its result row later reads
        // name, owner and description run together.
        gitea().control("create_repo", {{"owner", "ana"}, {"name", "web"}, {"description", "La web del equipo"}});
        gitea().create_repo("ana", "docs");
        std::filesystem::create_directories(parent());
        start();
        // The remembered folder is stored before signing in, so the add dialog can open with this
        // folder, as the check on #add-folder expects.
        run_script("localStorage.setItem('nm.folder', arguments[0])", Json::array({parent().string()}));
        sign_in("ana", "secreto");
    }

    // True only while a backdrop is inside the modal root, which is the sign that some dialog is
    // open.
    bool modal_open() { return run_script("return !!document.querySelector('#modal-root .backdrop')") == Json(true); }

    bool card_shows(const std::string& id, const std::string& needle) {
        // Polls until the card whose data-id equals id contains needle; both strings are quoted
        // with json_dump so they survive inside the script.
        return wait_for("const c = Array.from(document.querySelectorAll('article.card')).find((x) => x.dataset.id === " +
                        json_dump(Json(id)) + "); return !!c && c.textContent.includes(" + json_dump(Json(needle)) + ")");
    }

    // git on a bare repository of the server, or on a project's working copy by its folder.
    std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) {
        // An empty result from project_git_dir is taken to mean dir is itself a bare repository,
        // so dir is used as the git directory.
        const auto history = project_git_dir(dir.string());
        std::vector<std::string> argv = {"git", "--git-dir", (history.empty() ? dir : history).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run_process(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // Output is trimmed so single answers compare directly, for example "main" rather than
        // "main\n".
        return trim(r.out);
    }

    std::filesystem::path bare(const std::string& repo) { return gitea().root() / "ana" / (repo + ".git"); }
};

TEST_F(ProjectDialogsTest, AddsIntoAnEmptyFolderAndRelinksAFolderWithFiles) {
    open_page();
    ASSERT_TRUE(press("button", "Añadir proyecto"));
    ASSERT_TRUE(wait_text("#add-results button.result", "docs"));
    // Each row reads name, owner and description with no separator, and docs comes before web.
    EXPECT_EQ(texts("#add-results button.result"),
              (std::vector<std::string>{"docs ana", "web anaLa web del equipo"}));
    EXPECT_EQ(text("#add-folder"), parent().string());
    EXPECT_EQ(run_script("return document.getElementById('add-go').disabled"), true);

    // Quick typing searches once, after the last keystroke.
    gitea().clear_requests();
    type("#add-search", "we");
    ASSERT_TRUE(wait_for("return document.querySelectorAll('#add-results button.result').length === 1"));
    const auto searches = gitea().requests_matching("GET", "/repos/search");
    // Two keystrokes give one request: the search for "we" runs once after the typing stops.
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_NE(searches[0].path.find("q=we"), std::string::npos) << searches[0].path;

    ASSERT_TRUE(press("#add-results button.result", "web"));
    // Choosing a result appends the repository name to the remembered folder.
    EXPECT_EQ(text("#add-folder"), (parent() / "web").string());
    EXPECT_EQ(run_script("return document.querySelector('#add-results .selected').textContent.startsWith('web')"), true);
    ASSERT_TRUE(press("#add-go", "Descargar"));
    ASSERT_TRUE(wait_toast("«web» descargado."));
    EXPECT_FALSE(modal_open());
    ASSERT_TRUE(card_shows("ana/web", "web"));
    // A README in the new folder shows the repository was downloaded there.
    EXPECT_TRUE(std::filesystem::exists(parent() / "web" / "README.md"));

    // A project already in the list cannot be added twice; a folder with files is offered for reuse.
    std::filesystem::create_directories(parent() / "docs");
    write_file(parent() / "docs" / "notas.txt", "mías\n");
    ASSERT_TRUE(press("button", "Añadir proyecto"));
    ASSERT_TRUE(wait_text("#add-results button.result", "Ya añadido"));
    // Rows are docs, then web; only web, which is already added, is marked and disabled.
    EXPECT_EQ(run_script("return Array.from(document.querySelectorAll('#add-results button.result'))"
                         ".map((b) => [b.textContent.includes('Ya añadido'), b.disabled])"),
              Json::array({Json::array({false, false}), Json::array({true, true})}));
    ASSERT_TRUE(press("#add-results button.result", "docs"));
    ASSERT_TRUE(press("#add-go", "Descargar"));
    ASSERT_TRUE(wait_text("#modal-root h2", "La carpeta ya tiene archivos"));
    EXPECT_EQ(text("#modal-root p strong"), (parent() / "docs").string());
    ASSERT_TRUE(press("#modal-root button", "Cancelar"));
    EXPECT_FALSE(modal_open());
    // Cancelling adds nothing, so the page still holds only the web card.
    EXPECT_EQ(run_script("return document.querySelectorAll('article.card').length"), 1);

    ASSERT_TRUE(press("button", "Añadir proyecto"));
    ASSERT_TRUE(press("#add-results button.result", "docs"));
    ASSERT_TRUE(press("#add-go", "Descargar"));
    // Confirming reuse links the existing folder instead of downloading into it.
    ASSERT_TRUE(press("#confirm-ok", "Reutilizar los archivos"));
    ASSERT_TRUE(wait_toast("«docs» enlazado de nuevo con el servidor."));
    ASSERT_TRUE(card_shows("ana/docs", "docs"));
    // The user's own file survives the relinking unchanged.
    EXPECT_EQ(read_file(parent() / "docs" / "notas.txt"), "mías\n");
}

TEST_F(ProjectDialogsTest, WorkingVersionsCreatedSwitchedAndDeleted) {
    open_page();
    // Added through the command layer rather than the dialog, because this test is about versions.
    const auto added = add_project("ana", "web", parent());
    ASSERT_TRUE(added.ok) << added.error;
    ASSERT_TRUE(card_shows("ana/web", "Principal"));
    const auto copy = parent() / "web";

    ASSERT_TRUE(press("article.card button", "Versiones de trabajo"));
    ASSERT_TRUE(wait_text("#branch-list .result", "Principal"));
    type("#branch-form input[name=name]", "Mejora Informes");
    // The preview turns the typed name into the branch name: "Mejora Informes" is lower-cased and
    // its space becomes a hyphen.
    EXPECT_EQ(text("#branch-preview"), "Se llamará: mejora-informes");
    ASSERT_TRUE(press("#branch-form button", "Crear"));
    ASSERT_TRUE(wait_toast("Versión de trabajo «mejora-informes» creada. Se publicará al guardar y subir."));
    // git_out reads the working copy's own history, so this checks the branch that is really
    // checked out.
    EXPECT_EQ(git_out(copy, {"branch", "--show-current"}), "mejora-informes");
    ASSERT_TRUE(card_shows("ana/web", "mejora-informes"));

    // Not on the server yet: asking for a review explains what comes first.
    ASSERT_TRUE(press("article.card button", "Solicitar revisión"));
    ASSERT_TRUE(wait_text("#modal-root h2", "Solicitar revisión"));
    EXPECT_EQ(texts("#modal-root p"), (std::vector<std::string>{"Primero sube tus cambios al servidor con «Subir al "
                                                                "servidor». Después podrás solicitar la revisión."}));
    ASSERT_TRUE(press("#modal-root button.primary", "Entendido"));
    EXPECT_FALSE(modal_open());

    // The new version is published by a save; the server then has a change main lacks.
    write_file(copy / "informe.txt", "nuevo\n");
    // Saving pushes the branch, which gives the server one commit that main lacks.
    const auto saved = invoke("save_and_push", {{"id", "ana/web"}, {"message", "Informe"}});
    ASSERT_TRUE(saved.ok) << saved.error;

    ASSERT_TRUE(press("article.card button", "Versiones de trabajo"));
    ASSERT_TRUE(wait_text("#branch-list .result", "mejora-informes"));
    // The current branch's row shows its marker and the one change not yet integrated.
    EXPECT_EQ(texts("#branch-list .branch-row"),
              (std::vector<std::string>{"Principal (main)", "mejora-informesEstás aquí · 1 cambio sin integrar"}));
    // Only the second row's switch button, the branch already checked out, is disabled.
    EXPECT_EQ(run_script("return Array.from(document.querySelectorAll('#branch-list [data-switch]')).map((b) => b.disabled)"),
              Json::array({false, true}));
    ASSERT_TRUE(press("#branch-list .result", "Principal"));
    ASSERT_TRUE(wait_toast("Ahora trabajas en «main»."));
    EXPECT_EQ(git_out(copy, {"branch", "--show-current"}), "main");

    // Declining the deletion brings the list back; accepting deletes here and on the server.
    ASSERT_TRUE(press("article.card button", "Versiones de trabajo"));
    ASSERT_TRUE(press("#branch-list button", "Eliminar"));
    ASSERT_TRUE(wait_text("#modal-root p", "Tiene 1 cambio que no está en la principal y se perderá."));
    // The destructive confirm does not take the focus, so a stray Enter cannot delete.
    EXPECT_NE(run_script("return document.activeElement && document.activeElement.id"), "confirm-ok");
    ASSERT_TRUE(press("#modal-root button", "Cancelar"));
    // Cancelling returns to the branch list with the branch still present.
    ASSERT_TRUE(wait_text("#branch-list .result", "mejora-informes"));
    ASSERT_TRUE(press("#branch-list button", "Eliminar"));
    ASSERT_TRUE(press("#confirm-ok", "Eliminar"));
    ASSERT_TRUE(wait_toast("Se ha borrado la versión de trabajo «mejora-informes»."));
    // Deletion is checked on both sides: in the working copy and in the server's bare repository.
    EXPECT_EQ(git_out(copy, {"branch", "--list", "mejora-informes"}), "");
    EXPECT_EQ(git_out(bare("web"), {"branch", "--list", "mejora-informes"}), "");

    // A name that gives nothing is refused in the form.
    ASSERT_TRUE(press("article.card button", "Versiones de trabajo"));
    // Only symbols, leaving nothing for a branch name after conversion, so the form shows an error
    // and stays open.
    type("#branch-form input[name=name]", "¡¡¡");
    ASSERT_TRUE(press("#branch-form button", "Crear"));
    EXPECT_EQ(text("#branch-error"), "Indica un nombre.");
    EXPECT_TRUE(modal_open());
}

TEST_F(ProjectDialogsTest, HelpLeadsToPublishingTheProposedVersion) {
    open_page();
    const auto added = add_project("ana", "web", parent());
    ASSERT_TRUE(added.ok) << added.error;
    // "Al día" means the fresh copy matches the server.
    ASSERT_TRUE(card_shows("ana/web", "Al día"));

    ASSERT_TRUE(press("article.card button", "¿Qué puedo hacer?"));
    ASSERT_TRUE(wait_text(".help-modal h2", "¿Qué puedo hacer con web?"));
    EXPECT_EQ(texts(".help-modal > p"), (std::vector<std::string>{"Al día · Estás en la versión principal."}));
    EXPECT_EQ(texts(".help-item strong"),
              (std::vector<std::string>{"Publicar una nueva versión", "Crear una versión de trabajo"}));
    // The first suggested action has the focus when the help opens.
    EXPECT_EQ(run_script("return document.activeElement.textContent"), "Publicar nueva versión");
    ASSERT_TRUE(press(".help-item button", "Publicar nueva versión"));

    // With no tags yet, the dialog reports no current version.
    ASSERT_TRUE(wait_text("#publish-form", "Versión actual: ninguna."));
    // Starting from no version, the three choices are the patch, minor and major steps: 0.0.1,
    // 0.1.0 and 1.0.0.
    EXPECT_EQ(texts("#publish-form label.choice"),
              (std::vector<std::string>{"v0.0.1 · Corrección — arreglos pequeños",
                                        "v0.1.0 · Mejora — funciones nuevas compatibles",
                                        "v1.0.0 · Cambio importante — cambios que rompen lo anterior"}));
    type("#publish-form textarea", "Primera versión");
    ASSERT_TRUE(press("#publish-form button", "Publicar"));
    ASSERT_TRUE(wait_toast("Versión v0.0.1 publicada."));
    // The tag lands in the server's bare repository, and the typed text becomes its message
    // subject.
    EXPECT_EQ(git_out(bare("web"), {"tag", "--list"}), "v0.0.1");
    EXPECT_EQ(git_out(bare("web"), {"tag", "--list", "--format=%(contents:subject)", "v0.0.1"}), "Primera versión");

    // At the published version the help waits for the actions, then says there are none.
    ASSERT_TRUE(invoke("refresh_now").ok);
    ASSERT_TRUE(press("article.card button", "¿Qué puedo hacer?"));
    // The help waits for the project's actions and, finding none, says so.
    ASSERT_TRUE(wait_text(".help-item p", "Estás en la versión v0.0.1, pero este proyecto no tiene acciones."));
    EXPECT_EQ(texts(".help-modal > p"),
              (std::vector<std::string>{"Al día · Estás en la versión principal · última versión publicada: v0.0.1."}));
    ASSERT_TRUE(press(".help-item button", "Versiones de trabajo"));
    ASSERT_TRUE(wait_text("#modal-root h2", "Versiones de trabajo"));
}

}  // namespace
}  // namespace nimbrel::test
