// Review requests in the real window against the test server: asking for a
// review with reviewers, the lists and the detail, another person's approval
// and the integration; and late answers of the detail.
#include <gtest/gtest.h>

#include "ui/page_steps.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

// Fixture for the review tests. open_page fills copy_, which push_working_version and the tests
// use as the project's working copy.
class ReviewViewsTest : public PageTest {
protected:
    // Ana signed in with ana/web added below HOME/Proyectos.
    void open_page() {
        gitea().add_user("ana", "secreto", "Ana Pérez", "ana@example.com");
        // A second user gives the review form someone to pick as reviewer, since the author is not
        // offered.
        gitea().add_user("bea", "secreto", "Bea Ruiz", "bea@example.com");
        gitea().create_repo("ana", "web");
        start();
        sign_in("ana", "secreto");
        const auto parent = env().home() / "Proyectos";
        std::filesystem::create_directories(parent);
        const auto added = add_project("ana", "web", parent);
        ASSERT_TRUE(added.ok) << added.error;
        // The add places the working copy at parent/web, and it is kept here for later file
        // writes.
        copy_ = parent / "web";
    }

    // Creates the working version `branch` with one new file, saved and pushed, and refreshes.
    void push_working_version(const std::string& branch, const std::string& file, const std::string& content) {
        // The branch is created through the command layer before the file is written, so the save
        // commits onto that branch.
        ASSERT_TRUE(invoke("create_branch", {{"id", "ana/web"}, {"name", branch}}).ok);
        write_file(copy_ / file, content);
        const auto saved = invoke("save_and_push", {{"id", "ana/web"}, {"message", "Cambios"}});
        ASSERT_TRUE(saved.ok) << saved.error;
        // The refresh lets the card see the pushed branch before the tests press its buttons.
        ASSERT_TRUE(invoke("refresh_now").ok);
    }

    // A file of the server's main branch.
    std::string on_main(const std::string& file) {
        // Reads main directly from the server's bare repository, independent of what the page
        // shows.
        const auto r = run_process({"git", "--git-dir", (gitea().root() / "ana" / "web.git").string(), "show",
                                    "main:" + file});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::filesystem::path copy_;
};

TEST_F(ReviewViewsTest, AskedWithReviewersApprovedBySomeoneElseAndIntegrated) {
    gitea().create_repo("ana", "otro");  // keeps ana/web from being the only repository
    open_page();
    // Protecting main with one required approval is what makes the form ask for reviewers.
    gitea().control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"}, {"protected", true},
                                   {"required_approvals", 1}});
    push_working_version("informe-anual", "informe.txt", "ventas\n");

    ASSERT_TRUE(press("article.card button.primary", "Solicitar revisión"));
    // The form reads the requirement from the protection set above.
    ASSERT_TRUE(wait_text("#review-form", "(este proyecto exige 1 aprobación)"));
    EXPECT_EQ(texts("#review-form > p.muted"),
              (std::vector<std::string>{"Versión de trabajo informe-anual → principal · 1 cambio"}));
    // The title is derived from the branch name: informe-anual becomes "Informe anual".
    EXPECT_EQ(run_script("return document.querySelector('#review-form [name=title]').value"), "Informe anual");
    EXPECT_EQ(run_script("return document.activeElement.name"), "title");
    // Only the second user is offered; the signed-in author is left out.
    EXPECT_EQ(texts("#review-form .checks label"), (std::vector<std::string>{"Bea Ruiz bea"}));
    // With approvals required, the submit button stays disabled until a reviewer is ticked.
    EXPECT_EQ(run_script("return document.querySelector('#review-form [type=submit]').disabled"), true);
    click("#review-form .checks input[value=bea]");
    EXPECT_EQ(run_script("return document.querySelector('#review-form [type=submit]').disabled"), false);
    type("#review-form textarea", "Cifras de 2026");
    ASSERT_TRUE(press("#review-form button", "Enviar solicitud"));
    ASSERT_TRUE(wait_toast("Solicitud de revisión enviada. Te avisaremos cuando la aprueben."));
    // As the repository's first pull, the request is number 1, and the chosen reviewer is sent in
    // one request.
    const auto asked = gitea().requests_matching("POST", "/pulls/1/requested_reviewers");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("bea"), std::string::npos) << asked[0].body;

    // The author's lists and the detail while the reviewer has not answered.
    ASSERT_TRUE(press(".tabs button", "Revisiones"));
    ASSERT_TRUE(wait_text("h2.section-title", "Tus solicitudes"));
    // The author has nothing to review, so the list of pending reviews is empty.
    EXPECT_EQ(texts("p.muted"), (std::vector<std::string>{"No tienes nada pendiente de revisar."}));
    ASSERT_TRUE(press("button.pull", "Informe anual"));
    ASSERT_TRUE(wait_text(".detail-head h2", "Informe anual"));
    // Zero of the one required approval so far, with the pending reviewer named.
    EXPECT_EQ(texts(".detail-head .chips"), (std::vector<std::string>{"En revisión · 0/1 aprobaciones Revisores: Bea Ruiz"}));
    EXPECT_EQ(texts(".description"), (std::vector<std::string>{"Cifras de 2026"}));
    EXPECT_EQ(texts(".decision"), (std::vector<std::string>{"Esperando a los revisores."}));
    EXPECT_EQ(texts("details.file summary .fname"), (std::vector<std::string>{"informe.txt"}));
    EXPECT_EQ(texts("details.file .ln"), (std::vector<std::string>{"@@ -0,0 +1 @@", "+ventas"}));

    // Bea approves on the server; reading the request again offers the integration.
    gitea().control("add_review", {{"owner", "ana"}, {"name", "web"}, {"number", 1}, {"user", "bea"},
                                   {"state", "APPROVED"}, {"body", "Todo bien"}});
    // Leaving and reopening makes the page read the request again, which is how it sees the
    // approval given on the server.
    ASSERT_TRUE(press("button.link", "Volver a revisiones"));
    ASSERT_TRUE(press("button.pull", "Informe anual"));
    ASSERT_TRUE(wait_text(".opinions", "Todo bien"));
    EXPECT_EQ(texts(".opinions .chip"), (std::vector<std::string>{"Aprobó"}));
    EXPECT_EQ(texts(".opinions strong"), (std::vector<std::string>{"Bea Ruiz"}));
    EXPECT_EQ(texts(".opinions .opinion"), (std::vector<std::string>{"Todo bien"}));
    ASSERT_TRUE(press(".decision button.primary", "Integrar en la principal"));
    ASSERT_TRUE(wait_toast("Cambios integrados en la versión principal."));
    ASSERT_TRUE(wait_text(".detail-head .chips", "Integrada"));
    // After integration, no decision is left to offer.
    EXPECT_EQ(texts(".decision"), std::vector<std::string>{});
    EXPECT_EQ(on_main("informe.txt"), "ventas\n");
}

TEST_F(ReviewViewsTest, WithoutRequiredApprovalsTheRequestIntegratesAtOnce) {
    open_page();
    push_working_version("arreglo", "arreglo.txt", "hecho\n");

    ASSERT_TRUE(press("article.card button.primary", "Solicitar revisión"));
    // Without protection, the form only notes that no review is needed and offers no reviewer
    // checks.
    ASSERT_TRUE(wait_text("#review-form .note", "Este proyecto no exige revisión"));
    EXPECT_TRUE(texts("#review-form .checks").empty());
    // Submitting here integrates at once instead of asking for a review.
    ASSERT_TRUE(press("#review-form button[type=submit]", "Integrar en la principal"));
    ASSERT_TRUE(wait_toast("Cambios integrados en la versión principal."));
    EXPECT_EQ(on_main("arreglo.txt"), "hecho\n");
}

TEST_F(ReviewViewsTest, OnlyTheRequestShownTakesALateAnswer) {
    gitea().add_user("equipo", "secreto", "Equipo");
    open_page();
    gitea().create_repo("equipo", "web");
    // Both owners get a repository named web with one pull each, so both pulls are #1 and only the
    // owner tells them apart.
    for (const char* owner : {"ana", "equipo"}) {
        gitea().control("commit", {{"owner", owner}, {"name", "web"}, {"branch", std::string("cambio-") + owner},
                                   {"from", "main"}, {"files", {{"a.txt", "x\n"}}}, {"author", "bea"}});
        gitea().control("create_pull", {{"owner", owner}, {"name", "web"}, {"author", "bea"},
                                        {"head", std::string("cambio-") + owner}, {"base", "main"},
                                        {"title", std::string("Pedido de ") + owner}});
    }
    // ana/web #1 answers late, whether it succeeds or fails; equipo/web #1 at once.
    for (const int status : {0, 500}) {
        SCOPED_TRACE(status);
        // Each pass delays the first owner's pull by two seconds, with the status choosing between
        // the normal answer and the error body.
        gitea().script("GET", "/repos/ana/web/pulls/1$", status, R"({"message":"caído"})", 2000);
        // The late request is opened first and the quick one second. The detail must end on the
        // second request, showing neither the late title nor its error.
        const Json shown = with_module(
            "reviews.js",
            "const late = m.openReview('ana', 'web', 1);"
            "const now = m.openReview('equipo', 'web', 1);"
            "await Promise.all([late, now]);"
            "const ground = await import('./ground.js');"
            "done([ground.state.detail.owner, document.querySelector('.detail-head h2')?.textContent ?? '',"
            "      document.querySelector('.detail .error')?.textContent ?? '']);");
        EXPECT_EQ(shown, Json::array({"equipo", "Pedido de equipo", ""}));
    }
    // Leaving the detail does not cancel a reading; its answer only updates what is kept.
    gitea().script("GET", "/repos/ana/web/pulls/1$", 0, "", 2000);
    // The page goes back to the projects view while the reading is pending; when the answer
    // arrives it fills the kept detail, but the view stays on projects.
    const Json kept = with_module(
        "reviews.js",
        "const late = m.openReview('ana', 'web', 1);"
        "document.querySelector('[data-act=view-projects]').click();"
        "await late;"
        "const ground = await import('./ground.js');"
        "done([ground.state.view, ground.state.detail.data.pull.title, !!document.querySelector('article.card')]);");
    EXPECT_EQ(kept, Json::array({"projects", "Pedido de ana", true}));
}

}  // namespace
}  // namespace nimbrel::test
