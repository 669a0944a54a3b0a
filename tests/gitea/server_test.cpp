// The REST client against the test Gitea server over a real socket: the exact
// requests it sends, the answers it reads and every failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "gitea/account.h"
#include "gitea/actions.h"
#include "gitea/client.h"
#include "gitea/merge.h"
#include "gitea/pulls.h"
#include "lib/gitea_session.h"
#include "support/git_fixture.h"
#include "support/gitea_server.h"
#include "support/temp_env.h"
#include "util/build_config.h"
#include "util/text.h"

namespace nimbrel {
namespace {

using test::GiteaRequest;
using test::TempEnv;
using test::TestGitea;

// Each test gets a fresh server with two users and one repository owned by the first user. It also
// gets a client holding the first user's token, and an empty request log so only_request sees just
// the test's own calls. Members are built in declaration order, so env exists before server, and
// the client is assigned in the body once the token is known.
class GiteaServer : public ::testing::Test {
protected:
    GiteaServer() {
        token = server.add_user("ana", "secreto", "Ana Pérez", "ana@example.com");
        server.add_user("luis", "clave", "Luis Gil", "luis@example.com");
        server.create_repo("ana", "web");
        client = new_gitea_client(server.base_url(), token, http);
        // Five seconds bounds every call, so a server that never answers fails the test instead of
        // hanging it. The tests that check the no-response text shorten this.
        client.timeout = std::chrono::seconds(5);
        server.clear_requests();
    }

    // Mints a new token for login through the server's control channel and builds a second client
    // on the shared HttpClient, for steps that another user must take.
    GiteaClient client_for(const std::string& login) {
        std::string t = server.control("add_token", {{"login", login}})["token"].get<std::string>();
        auto c = new_gitea_client(server.base_url(), t, http);
        c.timeout = std::chrono::seconds(5);
        return c;
    }

    // The only logged request; fails the test when there is not exactly one.
    GiteaRequest only_request() {
        // Returning the last entry, or an empty request when the log is empty, keeps the following
        // checks running after the count check has already failed.
        auto logged = server.requests();
        EXPECT_EQ(logged.size(), 1u);
        return logged.empty() ? GiteaRequest{} : logged.back();
    }

    // Branches from main with one new file whose content is built from the branch name; the diff
    // test later looks for that line.
    void commit_branch(const std::string& branch, const std::string& file = "nuevo.txt") {
        server.control("commit", {{"owner", "ana"},
                                  {"name", "web"},
                                  {"branch", branch},
                                  {"from", "main"},
                                  {"files", {{file, "contenido de " + branch + "\n"}}},
                                  {"message", "Cambios en " + branch}});
    }

    TempEnv env;
    TestGitea server;
    // One HttpClient built with the application's user agent is shared by every client the fixture
    // makes.
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>(kUserAgent);
    std::string token;
    GiteaClient client;
};

// 401, 403 and 404 always map to fixed texts, whatever the body. Other statuses give the status
// and the message member when it is a string, and the raw body otherwise, cut to 300 characters.
TEST_F(GiteaServer, FailureTextsOfReplies) {
    const std::string detail_400(400, 'x');
    std::string multibyte, first_300;
    // Each ñ is two UTF-8 bytes, so 400 of them make 800 bytes. The expected text keeps 300 whole
    // characters, or 600 bytes, which shows that the cut counts characters and splits none here.
    for (int i = 0; i < 400; ++i) multibyte += "ñ";
    for (int i = 0; i < 300; ++i) first_300 += "ñ";
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // 405 is not one of the fixed texts and reads like any other status. A numeric message or an
    // array body falls back on the raw body.
    const Case cases[] = {
        {401, R"({"message":"token is required"})", "El servidor ha rechazado el acceso. Vuelve a iniciar sesión."},
        {403, "prohibido", "No tienes permiso para hacer esto en este proyecto."},
        {404, R"({"message":"not found"})", "El servidor no encuentra lo que se ha pedido."},
        {405, R"({"message":"Method Not Allowed"})", "El servidor respondió 405: Method Not Allowed"},
        {409, R"({"message":"conflicto"})", "El servidor respondió 409: conflicto"},
        {500, R"({"message":"x"})", "El servidor respondió 500: x"},
        {502, "", "El servidor respondió 502: "},
        {422, detail_400, "El servidor respondió 422: " + std::string(300, 'x')},
        {422, multibyte, "El servidor respondió 422: " + first_300},
        {500, R"({"message":5})", R"(El servidor respondió 500: {"message":5})"},
        {503, R"(["message"])", R"(El servidor respondió 503: ["message"])"},
    };
    for (const auto& c : cases) {
        server.script("GET", "^/api/v1/repos/ana/web$", c.status, c.body);
        auto reply = get_json(client, "/repos/ana/web");
        ASSERT_FALSE(reply.ok()) << c.status;
        // Only the first 40 bytes of the body go into the failure note, which keeps the long cases
        // readable.
        EXPECT_EQ(reply.error(), c.text) << c.status << " " << c.body.substr(0, 40);
    }
}

// get_json refuses a success reply whose body is not JSON, whether empty or HTML, and the failure
// text carries the communication-error prefix.
TEST_F(GiteaServer, UndecodableBodies) {
    server.script("GET", "^/api/v1/user$", 200, "");
    auto empty = get_json(client, "/user");
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(starts_with(empty.error(), "Error de comunicación con el servidor: ")) << empty.error();

    server.script("GET", "^/api/v1/user$", 200, "<html>no</html>");
    auto html = get_json(client, "/user");
    ASSERT_FALSE(html.ok());
    EXPECT_TRUE(starts_with(html.error(), "Error de comunicación con el servidor: ")) << html.error();

    // send_json is more lenient: an empty body, or text that is not JSON, on a success reply reads
    // as a null value. A POST whose answer has no content therefore still succeeds.
    server.script("POST", "/requested_reviewers$", 201, "");
    auto sent = send_json(client, "POST", "/repos/ana/web/pulls/1/requested_reviewers", Json::object());
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_TRUE(sent->is_null());

    server.script("POST", "/requested_reviewers$", 200, "no es json");
    auto text = send_json(client, "POST", "/repos/ana/web/pulls/1/requested_reviewers", Json::object());
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->is_null());
}

TEST_F(GiteaServer, TransportFailures) {
    // A 300 ms timeout against a scripted 3000 ms delay gives the no-response text.
    client.timeout = std::chrono::milliseconds(300);
    server.script("GET", "^/api/v1/user$", 200, "{}", 3000);
    auto slow = get_json(client, "/user");
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), "El servidor no responde.");

    // A token that cannot be a header value fails before anything is sent.
    server.clear_requests();
    // The CR LF inside the token would split it into a second header line.
    GiteaClient broken = new_gitea_client(server.base_url(), std::string("abc\r\nX-Otro: 1"), http);
    auto refused_header = get_json(broken, "/user");
    ASSERT_FALSE(refused_header.ok());
    EXPECT_TRUE(starts_with(refused_header.error(), "Error de comunicación con el servidor: "));
    // An empty requests_matching shows that the request never reached the server.
    EXPECT_TRUE(server.requests_matching("GET", "^/api/v1/user$").empty());

    // With the listener gone, both reading and sending report the cannot-connect text rather than
    // the timeout text.
    server.stop_listening();
    for (auto result : {get_json(client, "/user"), send_json(client, "POST", "/x", Json::object())}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "No se puede conectar con el servidor.");
    }
}

TEST_F(GiteaServer, RequestUrlAndHeaders) {
    // Every request carries the token scheme and a user agent made of the product name and
    // kAppVersion.
    auto me = get_json(client, "/user");
    ASSERT_TRUE(me.ok()) << me.error();
    EXPECT_EQ(json_str(*me, "login"), "ana");
    GiteaRequest logged = only_request();
    EXPECT_EQ(logged.method, "GET");
    EXPECT_EQ(logged.path, "/api/v1/user");
    EXPECT_EQ(logged.header("authorization"), "token " + token);
    EXPECT_EQ(logged.header("user-agent"), "Nimbrel/" + std::string(kAppVersion));

    server.clear_requests();
    // A client without a token sends no authorization header at all, and the server's 401 maps to
    // the access-refused text.
    GiteaClient anonymous = new_gitea_client(server.base_url(), std::nullopt, http);
    auto refused = get_json(anonymous, "/user");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "El servidor ha rechazado el acceso. Vuelve a iniciar sesión.");
    EXPECT_EQ(only_request().headers.count("authorization"), 0u);

    // The base address is used as stored: a trailing slash is not trimmed.
    GiteaClient slashed = new_gitea_client("https://git.example.com/", token, http);
    // gitea_request only builds the request. The URL is the stored base, then /api/v1, then the
    // path, so a base that ends in a slash yields a doubled slash; the query passes through
    // untouched.
    HttpRequest built = gitea_request(slashed, "GET", "/repos/a/b/pulls/1/reviews?limit=50");
    EXPECT_EQ(built.url, "https://git.example.com//api/v1/repos/a/b/pulls/1/reviews?limit=50");
    // The built header list holds only Authorization; the user agent is not part of it.
    EXPECT_EQ(built.headers, (HeaderList{{"Authorization", "token " + token}}));
    EXPECT_EQ(built.timeout, slashed.timeout);
}

TEST_F(GiteaServer, PullRequestLifecycle) {
    // Puts a commit on a new branch so the pull request has a head that differs from main.
    commit_branch("mejora");
    auto created = create_pull(client, "ana", "web", "mejora", "main", "Mejora de la portada", "Detalles");
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created->number, 1);
    EXPECT_EQ(created->state, "open");
    EXPECT_EQ(created->head_ref, "mejora");
    EXPECT_EQ(created->base_ref, "main");
    EXPECT_EQ(created->author, (UserInfo{"ana", "Ana Pérez"}));
    GiteaRequest create_request = only_request();
    EXPECT_EQ(create_request.method, "POST");
    EXPECT_EQ(create_request.path, "/api/v1/repos/ana/web/pulls");
    EXPECT_EQ(create_request.header("content-type"), "application/json");
    // The raw body text is compared, so the order of its members is part of the check.
    EXPECT_EQ(create_request.body,
              R"({"head":"mejora","base":"main","title":"Mejora de la portada","body":"Detalles"})");

    server.clear_requests();
    ASSERT_TRUE(request_reviewers(client, "ana", "web", 1, {"luis"}).ok());
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/pulls/1/requested_reviewers");
    // requests().back() is the same single request that only_request has just counted.
    EXPECT_EQ(server.requests().back().body, R"({"reviewers":["luis"]})");

    server.clear_requests();
    auto pull = get_pull(client, "ana", "web", 1);
    ASSERT_TRUE(pull.ok()) << pull.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/pulls/1");
    // get_pull returns the reviewers with the full names the server knows, not the bare logins
    // that were sent.
    EXPECT_EQ(pull->requested_reviewers, (std::vector<UserInfo>{{"luis", "Luis Gil"}}));
    EXPECT_FALSE(pull->head_sha.empty());

    GiteaClient luis = client_for("luis");
    server.clear_requests();
    // The approval must come from the second user, because count_reviews below skips reviews by
    // the pull's author.
    ASSERT_TRUE(post_review(luis, "ana", "web", 1, "APPROVED", "").ok());
    GiteaRequest review_request = only_request();
    EXPECT_EQ(review_request.path, "/api/v1/repos/ana/web/pulls/1/reviews");
    EXPECT_EQ(review_request.body, R"({"event":"APPROVED","body":""})");

    server.clear_requests();
    auto reviews = list_reviews(client, "ana", "web", 1);
    ASSERT_TRUE(reviews.ok()) << reviews.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/pulls/1/reviews?limit=50");
    // Passing the author's login keeps any self-approval out of the tally, which leaves the one
    // approval from the second user.
    ReviewTally tally = count_reviews(*reviews, pull->author.login);
    EXPECT_EQ(tally.approvals, 1u);
    EXPECT_FALSE(tally.changes_requested);

    server.clear_requests();
    // list_pulls asks for every state sorted by last update, with no head or base in the query,
    // and picks the pair out of the reply. A pair with no pull is a success with no value, not an
    // error.
    auto found = list_pulls(client, "ana", "web", "mejora", "main");
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->number, 1);
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/pulls?state=all&sort=recentupdate&limit=50");
    auto missing = list_pulls(client, "ana", "web", "otra", "main");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    server.clear_requests();
    // The merge body names the style under Do and asks for the head branch to be deleted
    // afterwards.
    auto merged = merge_pull(client, "ana", "web", 1, "merge");
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(merged->kind, MergeOutcome::Kind::Merged);
    GiteaRequest merge_request = only_request();
    EXPECT_EQ(merge_request.path, "/api/v1/repos/ana/web/pulls/1/merge");
    EXPECT_EQ(merge_request.body, R"({"Do":"merge","delete_branch_after_merge":true})");

    auto after = get_pull(client, "ana", "web", 1);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->merged);
    EXPECT_EQ(after->state, "closed");
    // The working version's branch is gone from the server.
    auto branch = branch_protection(client, "ana", "web", "mejora");
    ASSERT_FALSE(branch.ok());
    EXPECT_EQ(branch.error(), "El servidor no encuentra lo que se ha pedido.");
}

// An open request of the pair must not be hidden by a closed one that was
// updated more recently and so comes first in the server's list.
TEST_F(GiteaServer, ListPullsPrefersTheOpenRequest) {
    // Builds only the members list_pulls reads: number, state, merged flag, and the head and base
    // refs.
    auto pull = [](int number, const char* state, bool merged, const char* head) {
        return Json{{"number", number},
                    {"state", state},
                    {"merged", merged},
                    {"head", {{"ref", head}, {"sha", "s"}}},
                    {"base", {{"ref", "main"}}}};
    };
    // The pulls are listed as the server would sort them, most recently updated first. The merged
    // 9 leads, 8 has another head, and 5 is the open pull for the pair.
    const Json list = Json::array({pull(9, "closed", true, "mejora"), pull(8, "open", false, "otra"),
                                   pull(7, "closed", false, "mejora"), pull(5, "open", false, "mejora")});
    server.script("GET", "/pulls\\?", 200, json_dump(list));
    auto found = list_pulls(client, "ana", "web", "mejora", "main");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->number, 5);

    // With no open pull for the pair, the first matching entry, the merged 9, is returned.
    const Json closed_only = Json::array({pull(9, "closed", true, "mejora"), pull(7, "closed", false, "mejora")});
    server.script("GET", "/pulls\\?", 200, json_dump(closed_only));
    found = list_pulls(client, "ana", "web", "mejora", "main");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->number, 9);
    EXPECT_TRUE((*found)->merged);

    // A reply that is not a list reads as no pulls, not as an error.
    server.script("GET", "/pulls\\?", 200, R"({"not":"a list"})");
    found = list_pulls(client, "ana", "web", "mejora", "main");
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value());
}

TEST_F(GiteaServer, SearchAssigneesAndBranches) {
    commit_branch("mejora");
    GiteaClient luis = client_for("luis");
    // The second user creates the pull with the first user as reviewer, so the first user's
    // review_requested search has something to find.
    server.control("create_pull", {{"owner", "ana"}, {"name", "web"}, {"author", "luis"}, {"head", "mejora"},
                                   {"base", "main"}, {"title", "Revisa esto"}, {"reviewers", {"ana"}}});
    server.clear_requests();
    // The filter name becomes a query member set to true, alongside fixed members for open pulls
    // and the limit.
    auto pending = search_pulls(client, "review_requested");
    ASSERT_TRUE(pending.ok()) << pending.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/issues/search?type=pulls&state=open&review_requested=true&limit=50");
    ASSERT_EQ(pending->size(), 1u);
    // Owner and repo come from the hit's repository, as in the reader tests.
    EXPECT_EQ((*pending)[0].owner, "ana");
    EXPECT_EQ((*pending)[0].repo, "web");
    EXPECT_EQ((*pending)[0].number, 1);
    EXPECT_EQ((*pending)[0].title, "Revisa esto");
    EXPECT_EQ((*pending)[0].author, (UserInfo{"luis", "Luis Gil"}));
    EXPECT_FALSE((*pending)[0].updated.empty());

    // The second user's created filter finds the same pull from the author's side.
    auto mine = search_pulls(luis, "created");
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine->size(), 1u);

    server.clear_requests();
    auto assignees = list_assignees(client, "ana", "web");
    ASSERT_TRUE(assignees.ok());
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/assignees");
    // Assignees are the repository's users, in the server's order and with their full names.
    EXPECT_EQ(*assignees, (std::vector<UserInfo>{{"ana", "Ana Pérez"}, {"luis", "Luis Gil"}}));

    // The control call sets the protection directly, and branch_protection then reads both the
    // count and the merge flag back.
    server.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"}, {"protected", true},
                                  {"required_approvals", 2}, {"user_can_merge", false}});
    auto protection = branch_protection(client, "ana", "web", "main");
    ASSERT_TRUE(protection.ok()) << protection.error();
    EXPECT_EQ(protection->required, 2u);
    EXPECT_FALSE(protection->can_merge);
}

// A branch name keeps its slashes as separators, and each segment is percent-encoded from its
// UTF-8 bytes. Letters, digits and - _ . ~ stay as they are.
TEST_F(GiteaServer, NamesInPathsAreEncodedSegmentBySegment) {
    server.script("GET", "/branches/", 200, R"({"protected":false})", 0, 0);
    server.script("POST", "/dispatches$", 204, "", 0, 0);
    server.clear_requests();
    ASSERT_TRUE(branch_protection(client, "ana", "web", "equipo/mejora-1_v2.0~x").ok());
    ASSERT_TRUE(branch_protection(client, "ana", "web", "año nuevo/#1?").ok());
    ASSERT_TRUE(dispatch_workflow(client, "ana", "web", "desplegar producción.yml", "v1", {}).ok());
    auto logged = server.requests();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].path, "/api/v1/repos/ana/web/branches/equipo/mejora-1_v2.0~x");
    // In the second branch, ñ becomes %C3%B1, the space %20, # becomes %23 and ? becomes %3F, so
    // none of them can start a fragment or a query.
    EXPECT_EQ(logged[1].path, "/api/v1/repos/ana/web/branches/a%C3%B1o%20nuevo/%231%3F");
    // A workflow file name is a single segment, encoded the same way.
    EXPECT_EQ(logged[2].path, "/api/v1/repos/ana/web/actions/workflows/desplegar%20producci%C3%B3n.yml/dispatches");
}

// libcurl resolves dot segments: "/repos/../../user" would be asked for with
// the token, so such names never leave the program.
TEST_F(GiteaServer, DotAndEmptyPathSegmentsAreRefusedBeforeAnyRequest) {
    struct Case {
        const char* owner;
        const char* repo;
        bool refused;
    };
    // Only a segment that is exactly . or .., or that is empty, is refused. Dots inside a name are
    // sent, and the percent-encoded spelling of .. reaches the server as repo_path wrote it.
    const Case cases[] = {
        {"..", "..", true},   {".", "web", true},     {"ana", ".", true},       {"", "web", true},
        {"ana", "", true},    {"...", "web", false},  {".ana", "web", false},   {"ana", "web..", false},
        {"%2e%2e", "web", false}, {"ana", "web", false},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        // repo_path builds the path without refusing anything; the refusal comes when get_json is
        // asked to send it.
        auto reply = get_json(client, repo_path(c.owner, c.repo));
        const auto logged = server.requests();
        if (c.refused) {
            ASSERT_FALSE(reply.ok()) << c.owner << "/" << c.repo;
            // The refusal reuses the project-not-found text, and the empty log shows it happens
            // before any network call.
            EXPECT_EQ(reply.error(), "No se encuentra el proyecto.");
            EXPECT_TRUE(logged.empty()) << c.owner << "/" << c.repo;
        } else {
            ASSERT_EQ(logged.size(), 1u) << c.owner << "/" << c.repo;
            EXPECT_EQ(logged[0].path, "/api/v1" + repo_path(c.owner, c.repo));
        }
    }

    // The other names that become segments: a branch keeps its slashes, a
    // workflow file and a user name are one segment each. A query is no path.
    server.clear_requests();
    // A branch keeps its slashes, so each part is checked: .. or . between slashes, a doubled
    // slash and a trailing slash are all refused.
    for (const char* branch : {"x/../../../user", "x/./main", "x//main", "main/"}) {
        EXPECT_EQ(branch_protection(client, "ana", "web", branch).error(), "No se encuentra el proyecto.") << branch;
    }
    EXPECT_EQ(dispatch_workflow(client, "ana", "web", "..", "v1", {}).error(), "No se encuentra el proyecto.");
    GiteaClient signed_out = new_gitea_client(server.base_url(), std::nullopt, http);
    // An unusable user name in the token path gives the wrong-credentials text, the same as a bad
    // password.
    for (const char* user : {"..", ".", ""}) {
        EXPECT_EQ(create_access_token(signed_out, user, "secreto", "t").error(), "Usuario o contraseña incorrectos.");
    }
    // None of the refused calls above reached the server.
    EXPECT_TRUE(server.requests().empty());
    (void)get_json(client, "/repos/ana/web/pulls?q=/../..&limit=1");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/v1/repos/ana/web/pulls?q=/../..&limit=1");
}

// get_merge_settings returns the repository's default style while its flag allows it. Otherwise it
// returns another allowed style, and merge when none is allowed.
TEST_F(GiteaServer, MergeSettingsFromTheRepository) {
    struct Case {
        Json fields;
        const char* style;
    };
    const Case cases[] = {
        {{{"default_merge_style", "squash"}, {"allow_squash_merge", true}}, "squash"},
        {{{"default_merge_style", "squash"}, {"allow_squash_merge", false}, {"allow_merge_commits", true}}, "merge"},
        {{{"default_merge_style", "otro"},
          {"allow_merge_commits", false},
          {"allow_squash_merge", false},
          {"allow_rebase", true}},
         "rebase"},
        {{{"default_merge_style", "rebase-merge"}, {"allow_rebase_explicit", true}}, "rebase-merge"},
        {{{"default_merge_style", "merge"},
          {"allow_merge_commits", false},
          {"allow_squash_merge", false},
          {"allow_rebase", false},
          {"allow_rebase_explicit", false},
          {"allow_fast_forward_only_merge", false}},
         "merge"},
        {{{"default_merge_style", "fast-forward-only"},
          {"allow_merge_commits", true},
          {"allow_fast_forward_only_merge", true}},
         "fast-forward-only"},
    };
    for (const auto& c : cases) {
        // Owner and name are added to each case so the control call knows which repository to
        // change.
        Json fields = c.fields;
        fields["owner"] = "ana";
        fields["name"] = "web";
        server.control("set_repo", fields);
        auto style = get_merge_settings(client, "ana", "web");
        ASSERT_TRUE(style.ok()) << style.error();
        EXPECT_EQ(*style, c.style) << c.fields.dump();
    }
    // An empty repository object gives merge, and a failed read passes its failure text through.
    server.script("GET", "^/api/v1/repos/ana/web$", 200, "{}");
    EXPECT_EQ(get_merge_settings(client, "ana", "web").value(), "merge");
    server.script("GET", "^/api/v1/repos/ana/web$", 404, "");
    EXPECT_EQ(get_merge_settings(client, "ana", "web").error(), "El servidor no encuentra lo que se ha pedido.");
}

// merge_pull turns 200 and 204 into Merged, 405 into NotReady and 409 into Conflict, all of them
// as success. The 405 message is kept only when it is a JSON string, and a conflict keeps no
// message.
TEST_F(GiteaServer, MergeOutcomes) {
    struct Case {
        int status;
        const char* body;
        MergeOutcome::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {200, "", MergeOutcome::Kind::Merged, ""},
        {204, "", MergeOutcome::Kind::Merged, ""},
        {405, R"({"message":"Does not have enough approvals"})", MergeOutcome::Kind::NotReady,
         "Does not have enough approvals"},
        {405, "<html><body>405</body></html>", MergeOutcome::Kind::NotReady, ""},
        {405, R"({"message":7})", MergeOutcome::Kind::NotReady, ""},
        {409, R"({"message":"merge conflict"})", MergeOutcome::Kind::Conflict, ""},
    };
    for (const auto& c : cases) {
        server.script("POST", "/pulls/3/merge$", c.status, c.body);
        auto outcome = merge_pull(client, "ana", "web", 3, "squash");
        ASSERT_TRUE(outcome.ok()) << c.status;
        EXPECT_EQ(outcome->kind, c.kind) << c.status;
        EXPECT_EQ(outcome->message, c.message) << c.status;
    }
    // Any other status is a failure with the shared texts: 401, 403 and 404 get their fixed
    // wording, and 500 shows the message.
    const std::pair<int, const char*> failures[] = {
        {404, "El servidor no encuentra lo que se ha pedido."},
        {403, "No tienes permiso para hacer esto en este proyecto."},
        {401, "El servidor ha rechazado el acceso. Vuelve a iniciar sesión."},
        {500, "El servidor respondió 500: roto"},
    };
    for (const auto& [status, text] : failures) {
        server.script("POST", "/pulls/3/merge$", status, R"({"message":"roto"})");
        auto outcome = merge_pull(client, "ana", "web", 3, "squash");
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), text);
    }
    // A delayed success still fails once the timeout passes.
    client.timeout = std::chrono::milliseconds(300);
    server.script("POST", "/pulls/3/merge$", 200, "", 3000);
    EXPECT_EQ(merge_pull(client, "ana", "web", 3, "merge").error(), "El servidor no responde.");
}

// With one approval required and none given, the real server's refusal arrives as NotReady
// carrying its message.
TEST_F(GiteaServer, RealMergeRefusedWhileApprovalsAreMissing) {
    commit_branch("mejora");
    ASSERT_TRUE(create_pull(client, "ana", "web", "mejora", "main", "Mejora", "").ok());
    server.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"}, {"protected", true},
                                  {"required_approvals", 1}});
    auto outcome = merge_pull(client, "ana", "web", 1, "merge");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->kind, MergeOutcome::Kind::NotReady);
    EXPECT_EQ(outcome->message, "Does not have enough approvals");
}

// A closed request is not found for merging; a merged one is refused with an
// empty reason.
TEST_F(GiteaServer, MergingAClosedOrAMergedRequest) {
    commit_branch("mejora");
    ASSERT_TRUE(create_pull(client, "ana", "web", "mejora", "main", "Mejora", "").ok());
    // A closed pull answers 404, so merge_pull reports the plain not-found failure rather than an
    // outcome.
    server.control("set_pull", {{"owner", "ana"}, {"name", "web"}, {"number", 1}, {"state", "closed"}});
    auto closed = merge_pull(client, "ana", "web", 1, "merge");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "El servidor no encuentra lo que se ha pedido.");

    server.control("set_pull", {{"owner", "ana"}, {"name", "web"}, {"number", 1}, {"state", "open"}});
    auto merged = merge_pull(client, "ana", "web", 1, "merge");
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(merged->kind, MergeOutcome::Kind::Merged);
    // Merging again after a success is refused as NotReady with an empty message.
    auto again = merge_pull(client, "ana", "web", 1, "merge");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->kind, MergeOutcome::Kind::NotReady);
    EXPECT_EQ(again->message, "");
}

TEST_F(GiteaServer, RunsAreReadInTheServersOrder) {
    // The build run is added first and the deploy run second, and the deploy run's plan leaves it
    // queued.
    server.control("add_run", {{"owner", "ana"}, {"name", "web"}, {"workflow", "build.yml"},
                               {"ref", "refs/heads/main"}, {"run_plan", {"success"}}});
    server.control("add_run", {{"owner", "ana"}, {"name", "web"}, {"workflow", "deploy.yml"},
                               {"ref", "refs/tags/v1.2.0"}, {"run_plan", {"queued"}}});
    server.clear_requests();
    // Runs come back in the server's order, and at most ten are asked for.
    auto runs = fetch_runs(client, "ana", "web");
    ASSERT_TRUE(runs.ok()) << runs.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/actions/runs?limit=10");
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].workflow, "deploy.yml");
    EXPECT_EQ((*runs)[0].version, "v1.2.0");
    EXPECT_EQ((*runs)[0].status, "queued");
    EXPECT_EQ((*runs)[1].workflow, "build.yml");
    EXPECT_EQ((*runs)[1].version, "main");
    // The run added later has the larger id and comes first.
    EXPECT_GT((*runs)[0].id, (*runs)[1].id);
    EXPECT_FALSE((*runs)[0].url.empty());
    // The queued run has not started: the server sends the epoch, read as no time.
    EXPECT_EQ((*runs)[0].started, "");
    EXPECT_EQ((*runs)[0].conclusion, "");
    EXPECT_FALSE((*runs)[1].started.empty());
    EXPECT_EQ((*runs)[1].conclusion, "success");
    // Run ids are read as signed numbers while fetch_jobs takes an unsigned one, hence the cast.
    auto jobs = fetch_jobs(client, "ana", "web", static_cast<std::uint64_t>((*runs)[0].id));
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].status, "queued");
    EXPECT_EQ((*jobs)[0].started, "");
    EXPECT_EQ((*jobs)[0].completed, "");
    // Joining the three fields checks in one line that every step's times and conclusion are
    // empty.
    for (const auto& step : (*jobs)[0].steps) EXPECT_EQ(step.started + step.completed + step.conclusion, "");
    jobs = fetch_jobs(client, "ana", "web", static_cast<std::uint64_t>((*runs)[1].id));
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    EXPECT_FALSE((*jobs)[0].started.empty());
    EXPECT_FALSE((*jobs)[0].completed.empty());
    EXPECT_EQ((*jobs)[0].conclusion, "success");

    // A bare array is accepted as the list of runs. An object with a count but no list gives no
    // runs, and a 500 with an empty body shows the status alone.
    server.script("GET", "/actions/runs", 200, R"([{"id": 4, "path": "a.yml@refs/tags/v2"}])");
    runs = fetch_runs(client, "ana", "web");
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].version, "v2");
    server.script("GET", "/actions/runs", 200, R"({"total_count": 0})");
    EXPECT_TRUE(fetch_runs(client, "ana", "web")->empty());
    server.script("GET", "/actions/runs", 500, "");
    EXPECT_EQ(fetch_runs(client, "ana", "web").error(), "El servidor respondió 500: ");
}

TEST_F(GiteaServer, DispatchTriesTheTagFirst) {
    // Adds the workflow file on main, then tags main in the bare repository the server serves.
    server.control("commit", {{"owner", "ana"},
                              {"name", "web"},
                              {"files", {{".gitea/workflows/deploy.yml", "on: workflow_dispatch\n"}}}});
    std::string bare = (server.root() / "ana" / "web.git").string();
    test::GitFixture::plain_git(bare, {"tag", "2.0.0", "main"});

    // The tag exists: one request, on the tag.
    ASSERT_TRUE(dispatch_workflow(client, "ana", "web", "deploy.yml", "2.0.0", {{"entorno", "pro"}, {"limpiar", "true"}}).ok());
    GiteaRequest first = only_request();
    EXPECT_EQ(first.path, "/api/v1/repos/ana/web/actions/workflows/deploy.yml/dispatches");
    auto body = Json::parse(first.body);
    // The ref is the version behind refs/tags/, and the inputs are sent as an object of strings.
    EXPECT_EQ(body["ref"], "refs/tags/2.0.0");
    EXPECT_EQ(body["inputs"], (Json{{"entorno", "pro"}, {"limpiar", "true"}}));
    // The control channel's run list confirms that exactly one run was started.
    auto runs = server.control("runs", {{"owner", "ana"}, {"name", "web"}});
    ASSERT_EQ(runs["runs"].size(), 1u);

    // No such tag: the server answers 404 and the plain name follows.
    server.clear_requests();
    ASSERT_TRUE(dispatch_workflow(client, "ana", "web", "deploy.yml", "main", {}).ok());
    auto logged = server.requests();
    ASSERT_EQ(logged.size(), 2u);
    // The first attempt names the tag, which does not exist. The retry sends the plain name, and
    // empty inputs are still sent as an object.
    EXPECT_EQ(logged[0].body, R"({"ref":"refs/tags/main","inputs":{}})");
    EXPECT_EQ(logged[1].body, R"({"ref":"main","inputs":{}})");
}

// A disabled workflow is refused at once; one without a manual trigger is
// started all the same, as the server does.
TEST_F(GiteaServer, DispatchOfDisabledAndUntriggeredWorkflows) {
    server.control("commit", {{"owner", "ana"},
                              {"name", "web"},
                              {"files", {{".gitea/workflows/deploy.yml", "on: workflow_dispatch\n"},
                                         {".gitea/workflows/build.yml", "on: push\n"}}}});
    test::GitFixture::plain_git((server.root() / "ana" / "web.git").string(), {"tag", "2.0.0", "main"});
    // Marks deploy.yml as disabled in the repository settings.
    server.control("set_repo", {{"owner", "ana"}, {"name", "web"}, {"disabled_workflows", {"deploy.yml"}}});
    auto refused = dispatch_workflow(client, "ana", "web", "deploy.yml", "2.0.0", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "No tienes permiso para hacer esto en este proyecto.");
    // Only one request is made: this refusal is not retried under the plain name.
    EXPECT_EQ(server.requests().size(), 1u);

    // build.yml runs only on push, yet the dispatch succeeds and starts a run on the tag.
    ASSERT_TRUE(dispatch_workflow(client, "ana", "web", "build.yml", "2.0.0", {}).ok());
    auto runs = fetch_runs(client, "ana", "web");
    ASSERT_TRUE(runs.ok()) << runs.error();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].workflow, "build.yml");
    EXPECT_EQ((*runs)[0].version, "2.0.0");
}

// A second attempt follows only when the first fails with a status other than 401 or 403, and the
// error then comes from the second reply.
TEST_F(GiteaServer, DispatchFailures) {
    struct Case {
        int first;
        int second;  // 0: no second request expected
        const char* text;
    };
    // In the last case a 500 is retried and the second reply's 403 decides the text. A 422 whose
    // retry ends in 500 reports the second message.
    const Case cases[] = {
        {403, 0, "No tienes permiso para hacer esto en este proyecto."},
        {401, 0, "El servidor ha rechazado el acceso. Vuelve a iniciar sesión."},
        {404, 404, "El servidor no encuentra lo que se ha pedido."},
        {422, 500, "El servidor respondió 500: segundo"},
        {500, 403, "No tienes permiso para hacer esto en este proyecto."},
    };
    for (const auto& c : cases) {
        // Scripts and the log are cleared each round, so earlier scripted replies cannot answer
        // this case and the request count starts at zero.
        server.clear_scripts();
        server.clear_requests();
        server.script("POST", "/dispatches$", c.first, R"({"message":"primero"})");
        if (c.second) server.script("POST", "/dispatches$", c.second, R"({"message":"segundo"})");
        auto result = dispatch_workflow(client, "ana", "web", "deploy.yml", "2.0.0", {});
        ASSERT_FALSE(result.ok()) << c.first;
        EXPECT_EQ(result.error(), c.text) << c.first;
        EXPECT_EQ(server.requests().size(), c.second ? 2u : 1u) << c.first;
    }
    server.clear_requests();
    client.timeout = std::chrono::milliseconds(300);
    // A first attempt that times out ends the dispatch with the no-response text.
    server.script("POST", "/dispatches$", 404, "", 3000);
    EXPECT_EQ(dispatch_workflow(client, "ana", "web", "deploy.yml", "2.0.0", {}).error(), "El servidor no responde.");
}

// list_tags orders by version numbers, not by text. 10 ranks above 9, and a missing third part
// ranks below .0. The v-prefixed tag comes before the bare one with the same numbers, and a name
// with no number comes last.
TEST_F(GiteaServer, TagsNewestFirst) {
    std::string bare = (server.root() / "ana" / "web.git").string();
    for (const char* tag : {"v1.9.0", "v1.10.0", "v1.2", "latest", "1.2.0", "v1.2.0"})
        test::GitFixture::plain_git(bare, {"tag", tag, "main"});
    server.clear_requests();
    auto tags = list_tags(client, "ana", "web");
    ASSERT_TRUE(tags.ok()) << tags.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/tags?limit=50");
    EXPECT_EQ(*tags, (std::vector<std::string>{"v1.10.0", "v1.9.0", "v1.2.0", "1.2.0", "v1.2", "latest"}));

    // Empty names, non-string names and entries without a name are dropped, and a reply that is
    // not a list gives no tags.
    server.script("GET", "/tags", 200, R"([{"name": ""}, {"name": 5}, {}, {"name": "v3"}])");
    EXPECT_EQ(list_tags(client, "ana", "web").value(), (std::vector<std::string>{"v3"}));
    server.script("GET", "/tags", 200, R"({"name": "v3"})");
    EXPECT_TRUE(list_tags(client, "ana", "web")->empty());
    server.script("GET", "/tags", 403, "");
    EXPECT_EQ(list_tags(client, "ana", "web").error(), "No tienes permiso para hacer esto en este proyecto.");
}

TEST_F(GiteaServer, AccessTokenAndProfile) {
    // This client carries no token, since a token is what is being asked for.
    GiteaClient signed_out = new_gitea_client(server.base_url(), std::nullopt, http);
    auto created = create_access_token(signed_out, "ana", "secreto", "nimbrel-equipo-1700000000");
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_FALSE(created->empty());
    GiteaRequest request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/users/ana/tokens");
    // Basic auth carries the login and password base64-encoded. The body names the token and asks
    // for four scopes.
    EXPECT_EQ(request.header("authorization"), "Basic " + base64_encode("ana:secreto"));
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body,
              R"({"name":"nimbrel-equipo-1700000000","scopes":["write:repository","write:issue","read:user","read:organization"]})");

    // The new token is checked by using it: a fresh client reads the profile of the user the token
    // belongs to.
    auto profile = get_profile(new_gitea_client(server.base_url(), *created, http));
    ASSERT_TRUE(profile.ok()) << profile.error();
    EXPECT_EQ(profile->login, "ana");
    EXPECT_EQ(profile->full_name, "Ana Pérez");
    EXPECT_EQ(profile->email, "ana@example.com");

    // A wrong password gives the wrong-credentials text, not the access-refused text that other
    // calls show for a 401.
    auto wrong = create_access_token(signed_out, "ana", "mala", "t");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Usuario o contraseña incorrectos.");

    // A security key enrolled refuses the password as a one-time code does.
    server.control("set_user", {{"login", "ana"}, {"webauthn", true}});
    auto with_key = create_access_token(signed_out, "ana", "secreto", "t");
    ASSERT_FALSE(with_key.ok());
    EXPECT_EQ(with_key.error(), "Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite.");
    // Turning the key off and the one-time code on gives the same two-step text.
    server.control("set_user", {{"login", "ana"}, {"webauthn", false}, {"two_factor", true}});
    EXPECT_EQ(create_access_token(signed_out, "ana", "secreto", "t").error(), with_key.error());

    struct Case {
        int status;
        const char* body;
        const char* text;
    };
    // A 401 whose body mentions the one-time passcode or two-factor gives the two-step text, and a
    // bare 401 gives the wrong-credentials text. A 201 whose sha1 is missing or not a string is a
    // failure with its own text.
    const Case cases[] = {
        {401, R"({"message":"user's OTP passcode is required"})",
         "Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite."},
        {401, "Two-Factor needed", "Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite."},
        {401, "", "Usuario o contraseña incorrectos."},
        {403, "", "No tienes permiso para hacer esto en este proyecto."},
        {500, R"({"message":"db"})", "El servidor respondió 500: db"},
        {201, R"({"id": 3})", "El servidor no devolvió el acceso."},
        {201, R"({"sha1": 3})", "El servidor no devolvió el acceso."},
    };
    for (const auto& c : cases) {
        server.script("POST", "/tokens$", c.status, c.body);
        auto result = create_access_token(signed_out, "ana", "secreto", "t");
        ASSERT_FALSE(result.ok()) << c.body;
        EXPECT_EQ(result.error(), c.text) << c.body;
    }
    // A success body that is not JSON fails with the communication prefix, while an empty-string
    // sha1 is accepted as it is.
    server.script("POST", "/tokens$", 201, "no json");
    EXPECT_TRUE(starts_with(create_access_token(signed_out, "ana", "secreto", "t").error(),
                            "Error de comunicación con el servidor: "));
    server.script("POST", "/tokens$", 201, R"({"sha1": ""})");
    EXPECT_EQ(create_access_token(signed_out, "ana", "secreto", "t").value(), "");
}

TEST_F(GiteaServer, RepositorySearchDiffJobsAndLog) {
    // The query is trimmed before it is sent, and the sort, order and limit members are fixed.
    auto repos = search_repos(client, "  we  ");
    ASSERT_TRUE(repos.ok()) << repos.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/search?q=we&limit=50&sort=alpha&order=asc");
    ASSERT_EQ(repos->size(), 1u);
    EXPECT_EQ((*repos)[0].fullName, "ana/web");
    EXPECT_EQ((*repos)[0].owner, "ana");
    EXPECT_EQ((*repos)[0].cloneUrl, server.clone_url("ana", "web"));
    // With an empty query and a bare-array reply, the result is empty.
    server.script("GET", "/repos/search", 200, R"([{"full_name": "x/y"}])");
    EXPECT_TRUE(search_repos(client, "")->empty());

    commit_branch("mejora", "diff.txt");
    ASSERT_TRUE(create_pull(client, "ana", "web", "mejora", "main", "Mejora", "").ok());
    server.clear_requests();
    // The diff is fetched from the pull number with .diff appended, still sent with the token.
    auto diff = pull_diff(client, "ana", "web", 1);
    ASSERT_TRUE(diff.ok()) << diff.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/pulls/1.diff");
    EXPECT_EQ(server.requests().back().header("authorization"), "token " + token);
    // The added line of the file that commit_branch wrote shows that the diff comes back as text.
    EXPECT_TRUE(contains(*diff, "+contenido de mejora")) << *diff;
    // A pull that does not exist gives the not-found text.
    EXPECT_EQ(pull_diff(client, "ana", "web", 99).error(), "El servidor no encuentra lo que se ha pedido.");

    auto run = server.control("add_run", {{"owner", "ana"}, {"name", "web"}, {"run_plan", {"success"}}});
    // The control call returns the new run's id.
    auto run_id = run["id"].get<std::uint64_t>();
    server.clear_requests();
    auto jobs = fetch_jobs(client, "ana", "web", run_id);
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    // Jobs are asked for with a limit of fifty, and logs are fetched by job id under actions/jobs.
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/actions/runs/" + std::to_string(run_id) + "/jobs?limit=50");
    ASSERT_FALSE(jobs->empty());
    EXPECT_GT((*jobs)[0].id, 0);

    server.control("set_job", {{"owner", "ana"}, {"name", "web"}, {"id", (*jobs)[0].id}, {"log", "línea 1\nlínea 2\n"}});
    server.clear_requests();
    // The job id is signed in the reader, so it is cast for fetch_job_log as it is for fetch_jobs.
    auto log = fetch_job_log(client, "ana", "web", static_cast<std::uint64_t>((*jobs)[0].id));
    ASSERT_TRUE(log.ok()) << log.error();
    EXPECT_EQ(only_request().path, "/api/v1/repos/ana/web/actions/jobs/" + std::to_string((*jobs)[0].id) + "/logs");
    EXPECT_TRUE(contains(*log, "línea 2")) << *log;

    // As with runs, a bare array is read as the job list, and an object with only a count gives no
    // jobs.
    server.script("GET", "/jobs\\?", 200, R"([{"id": 1, "name": "a"}])");
    EXPECT_EQ(fetch_jobs(client, "ana", "web", run_id)->size(), 1u);
    server.script("GET", "/jobs\\?", 200, R"({"total_count": 1})");
    EXPECT_TRUE(fetch_jobs(client, "ana", "web", run_id)->empty());
}

// Diffs and logs are read in the character set their reply names. The test
// server sends every body as UTF-8 bytes, so a reply labelled Latin-1 shows
// those bytes one character each.
TEST_F(GiteaServer, TextRepliesDecodedFromTheirCharacterSet) {
    // Eight bytes, each letter after a zero byte, which is hola in big-endian UTF-16. The length
    // is given because of the embedded zeros.
    const std::string utf16 = std::string("\0h\0o\0l\0a", 8);
    struct Case {
        std::string body;
        std::string content_type;  // empty: none sent
        std::string text;
    };
    // The charset parameter is found after other parameters and with or without quotes. No
    // charset, or an unknown one, falls back on UTF-8, and a lone byte of UTF-16 becomes the
    // replacement character.
    const Case cases[] = {
        {"año", "text/plain; charset=utf-8", "año"},
        {"año", "text/plain", "año"},
        {"año", "", "año"},
        {"año", "text/plain; charset=ISO-8859-1", "a\u00C3\u00B1o"},
        {"año", "text/plain;format=flowed; charset=\"latin1\"", "a\u00C3\u00B1o"},
        {"año", "text/plain; charset=x-desconocido", "año"},
        {utf16, "text/plain; charset=UTF-16BE", "hola"},
        {"a", "text/plain; charset=UTF-16BE", "\uFFFD"},  // a cut-off character
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        // A header is scripted only when the case has one, so the no-header case sends none.
        if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
        server.script("GET", "\\.diff$", 200, c.body, 0, 1, headers);
        auto diff = pull_diff(client, "ana", "web", 1);
        ASSERT_TRUE(diff.ok()) << diff.error();
        EXPECT_EQ(*diff, c.text) << c.content_type;
        // The log endpoint is scripted with the same body and header and must decode the same way.
        server.script("GET", "/logs$", 200, c.body, 0, 1, headers);
        auto log = fetch_job_log(client, "ana", "web", 1);
        ASSERT_TRUE(log.ok()) << log.error();
        EXPECT_EQ(*log, c.text) << c.content_type;
    }
}

}  // namespace
}  // namespace nimbrel
