// Self-tests of the test Gitea server and its wrapper: the other tests lean on
// exactly these behaviours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "support/gitea_server.h"
#include "support/temp_env.h"
#include "util/http.h"
#include "util/json.h"
#include "util/text.h"

using namespace nimbrel;
using namespace nimbrel::test;

namespace {

// Fixture for every test here, each getting a fresh environment, server and client. Members are
// built in declaration order, so gitea is running before the token initializer calls add_user on
// it. The token starts as ana's. Tests may reassign it, and api() reads it anew on each call.
class GiteaServerTest : public ::testing::Test {
protected:
    TempEnv env;
    TestGitea gitea;
    HttpClient http{"Nimbrel-pruebas/1.0"};
    std::string token = gitea.add_user("ana", "secreto", "Ana Pérez", "ana@example.com");

    // Builds a request against the server's /api/v1 prefix and returns the raw HttpResult without
    // judging the status, so tests can assert on refusals. The body and its JSON content type are
    // only set when a body is given. The 20-second default limit is overridden only by the
    // time-out test.
    HttpResult api(const std::string& method, const std::string& path, const std::string& body = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        HttpRequest r;
        r.method = method;
        r.url = gitea.base_url() + "/api/v1" + path;
        // The header is always sent. With the token cleared its value is just "token ", which the
        // server treats as no token at all.
        r.headers = {{"Authorization", "token " + token}};
        if (!body.empty()) {
            r.body = body;
            r.content_type = "application/json";
        }
        r.timeout = timeout;
        return http.send(r);
    }

    // Wraps api() for calls expected to succeed. A transport error adds a non-fatal failure and
    // yields a null Json, so the test carries on. A body that does not parse also becomes null.
    Json api_json(const std::string& method, const std::string& path, const std::string& body = "") {
        auto res = api(method, path, body);
        if (!res.ok()) {
            ADD_FAILURE() << path << ": " << res.error().message;
            return nullptr;
        }
        // EXPECT rather than ASSERT, so a 4xx or 5xx answer is reported with its body and still
        // parsed.
        EXPECT_LT(res->status, 300) << path << ": " << res->body;
        return json_parse(res->body).value_or(nullptr);
    }

    // Runs git with the header the program hands it; the token never goes on
    // the command line of a real program, but a test may do as it likes.
    ProcessResult git(const std::vector<std::string>& args, const fs::path& cwd = {},
                      const std::string& header = "") {
        // The -c option is inserted right after "git" because git only accepts -c before the
        // subcommand. Callers' own -c options, as in the push with http.postBuffer, also come
        // before theirs.
        std::vector<std::string> argv = {"git"};
        if (!header.empty()) argv.insert(argv.end(), {"-c", "http.extraHeader=" + header});
        argv.insert(argv.end(), args.begin(), args.end());
        // GIT_TERMINAL_PROMPT=0 makes git fail on a 401 instead of waiting for credentials.
        // GIT_CONFIG_NOSYSTEM keeps the machine's system config out. The fixed author and
        // committer keep commits independent of the host's identity.
        return run_process(argv, "",
                           {{"GIT_TERMINAL_PROMPT", "0"},
                            {"GIT_CONFIG_NOSYSTEM", "1"},
                            {"GIT_AUTHOR_NAME", "Ana"},
                            {"GIT_AUTHOR_EMAIL", "ana@example.com"},
                            {"GIT_COMMITTER_NAME", "Ana"},
                            {"GIT_COMMITTER_EMAIL", "ana@example.com"}},
                           cwd);
    }
};

TEST_F(GiteaServerTest, TokenCreationProfileAndRequestLog) {
    // A token from the password, with Basic auth, as sign-in asks for it.
    HttpRequest r;
    // This request object is reused further down with only its Authorization header changed, to
    // try a wrong password and later a password while a security key is enrolled.
    r.method = "POST";
    r.url = gitea.base_url() + "/api/v1/users/ana/tokens";
    r.headers = {{"Authorization", "Basic " + base64_encode("ana:secreto")}};
    r.body = R"({"name":"nimbrel-equipo-1","scopes":["write:repository","read:user"]})";
    r.content_type = "application/json";
    auto created = http.send(r);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->status, 201);
    Json t = json_parse(created->body).value();
    const std::string sha1 = t.at("sha1").get<std::string>();
    // The token is 40 characters, and token_last_eight is its tail: substr(32) of a 40-character
    // string gives characters 32 to 39.
    EXPECT_EQ(sha1.size(), 40u);
    EXPECT_EQ(t.at("token_last_eight").get<std::string>(), sha1.substr(32));

    // The same POST with a wrong password must be refused with 401, not create a second token.
    r.headers = {{"Authorization", "Basic " + base64_encode("ana:mala")}};
    auto refused = http.send(r);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);

    // From here api() authenticates with the token just created, not the one the fixture made.
    token = sha1;
    Json me = api_json("GET", "/user");
    EXPECT_EQ(me.at("login"), "ana");
    EXPECT_EQ(me.at("full_name"), "Ana Pérez");
    EXPECT_EQ(me.at("email"), "ana@example.com");

    // Without a token every other call is refused with Gitea's JSON message.
    token.clear();
    auto anon = api("GET", "/user");
    ASSERT_TRUE(anon.ok());
    EXPECT_EQ(anon->status, 401);
    EXPECT_EQ(json_parse(anon->body).value().at("message"), "token is required");

    // Four requests so far, in order: the token creation, the refused POST, the authenticated GET
    // /user and the anonymous one. So index 2 is the call that carried the new token. Header names
    // are looked up in lower case.
    auto log = gitea.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/api/v1/users/ana/tokens");
    EXPECT_EQ(log[0].header("authorization"), "Basic " + base64_encode("ana:secreto"));
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(json_parse(log[0].body).value().at("name"), "nimbrel-equipo-1");
    EXPECT_EQ(log[2].header("authorization"), "token " + sha1);
    EXPECT_EQ(log[2].header("user-agent"), "Nimbrel-pruebas/1.0");
    // The log is cleared so later checks in a test see only what follows.
    gitea.clear_requests();
    EXPECT_TRUE(gitea.requests().empty());

    // The server says it is Gitea 1.25, and refuses a password while a
    // security key is enrolled, with Gitea's words.
    EXPECT_TRUE(starts_with(api_json("GET", "/version").at("version").get<std::string>(), "1.25."));
    // The same Basic credentials that created a token above are now refused. Only the enrolled
    // security key changed.
    gitea.control("set_user", {{"login", "ana"}, {"webauthn", true}});
    r.headers = {{"Authorization", "Basic " + base64_encode("ana:secreto")}};
    auto with_key = http.send(r);
    ASSERT_TRUE(with_key.ok());
    EXPECT_EQ(with_key->status, 401);
    EXPECT_EQ(json_parse(with_key->body).value().at("message"),
              "basic authorization is not allowed while WebAuthn enrolled");
}

TEST_F(GiteaServerTest, RepositoryQueriesKeepTheRawQueryAndAnswerGiteaShapes) {
    gitea.create_repo("ana", "web");
    // Created as "Almacen" but fetched below as "almacen" and still found, so repository lookup
    // ignores case.
    gitea.create_repo("ana", "Almacen", false, "trunk");
    // These overrides are what the GET below must echo back: squash merges disallowed yet squash
    // as the default style.
    gitea.control("set_repo", {{"owner", "ana"}, {"name", "web"}, {"allow_squash_merge", false},
                               {"default_merge_style", "squash"}});
    gitea.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"},
                                 {"protected", true}, {"required_approvals", 2}, {"user_can_merge", false}});

    Json repo = api_json("GET", "/repos/ana/web");
    EXPECT_EQ(repo.at("full_name"), "ana/web");
    EXPECT_EQ(repo.at("default_branch"), "main");
    EXPECT_EQ(repo.at("clone_url"), gitea.clone_url("ana", "web"));
    EXPECT_EQ(repo.at("allow_squash_merge"), false);
    EXPECT_EQ(repo.at("default_merge_style"), "squash");
    // No permissions were set, yet ana, the owner, gets push permission.
    EXPECT_EQ(repo.at("permissions").at("push"), true);
    EXPECT_EQ(api_json("GET", "/repos/ana/almacen").at("empty"), true);

    Json branch = api_json("GET", "/repos/ana/web/branches/main");
    EXPECT_EQ(branch.at("protected"), true);
    EXPECT_EQ(branch.at("required_approvals"), 2);
    EXPECT_EQ(branch.at("user_can_merge"), false);
    EXPECT_EQ(branch.at("commit").at("id").get<std::string>().size(), 40u);
    // api(), not api_json(), so a 404 can be asserted without being flagged as a failure.
    auto missing = api("GET", "/repos/ana/web/branches/nada");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);

    // An empty q matches both repositories. Sorting alpha ascending puts "Almacen" before "web",
    // since 'A' sorts before 'w'.
    Json search = api_json("GET", "/repos/search?q=&limit=50&sort=alpha&order=asc");
    EXPECT_EQ(search.at("ok"), true);
    ASSERT_EQ(search.at("data").size(), 2u);
    EXPECT_EQ(search.at("data")[0].at("name"), "Almacen");
    EXPECT_EQ(search.at("data")[1].at("owner").at("login"), "ana");
    // "WE" still finds "web", so the search ignores case. "Almacen" does not contain it.
    EXPECT_EQ(api_json("GET", "/repos/search?q=WE").at("data").size(), 1u);

    // The logged path keeps the query string exactly as sent, including the empty q=.
    auto log = gitea.requests_matching("GET", "/repos/search");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/api/v1/repos/search?q=&limit=50&sort=alpha&order=asc");
}

TEST_F(GiteaServerTest, GitOverHttpNeedsTheTokenAndPullsMergeForReal) {
    // create_repo returns the bare repository's folder on disk, which later tests inspect with git
    // directly.
    const fs::path bare = gitea.create_repo("ana", "web");
    EXPECT_TRUE(fs::exists(bare / "HEAD"));
    const std::string header = TestGitea::git_auth_header("ana", token);
    const fs::path work = env.root() / "w";

    // Without the header (or with a wrong token) git gets 401 and a challenge.
    EXPECT_NE(git({"clone", "-q", gitea.clone_url("ana", "web"), work.string()}).status, 0);
    // A header built with a token the server never issued must fail just like no header.
    EXPECT_NE(git({"clone", "-q", gitea.clone_url("ana", "web"), work.string()}, {},
                  TestGitea::git_auth_header("ana", "0000")).status, 0);
    // The refused clones did reach the server: their first request is the upload-pack ref
    // advertisement.
    auto refused = gitea.requests_matching("GET", "info/refs");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].path, "/ana/web.git/info/refs?service=git-upload-pack");

    auto cloned = git({"clone", "-q", gitea.clone_url("ana", "web"), work.string()}, {}, header);
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    // A change on a branch whose pack is bigger than git's post buffer, so the
    // push goes out with a chunked body.
    std::string big;
    // Each line carries a value from a running multiply-add sequence, so the lines all differ.
    // With 20000 of them the pack is far beyond the 65536-byte post buffer set for the push below.
    unsigned long long x = 42;
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        big += "línea " + std::to_string(i) + " " + std::to_string(x) + "\n";
    }
    write_file(work / "datos.txt", big);
    ASSERT_EQ(git({"switch", "-q", "-c", "cambios"}, work).status, 0);
    ASSERT_EQ(git({"add", "datos.txt"}, work).status, 0);
    ASSERT_EQ(git({"commit", "-q", "-m", "Datos"}, work).status, 0);
    // http.postBuffer is lowered for this push only. It goes before "push" in the arguments, after
    // the auth header that git() inserts.
    auto pushed = git({"-c", "http.postBuffer=65536", "push", "-q", "origin", "cambios"}, work, header);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // The "$" anchors the pattern at the end of the path. packs.back() is the large upload, sent
    // after the probe.
    auto packs = gitea.requests_matching("POST", "/git-receive-pack$");
    ASSERT_FALSE(packs.empty());  // a large push is preceded by a small probe
    EXPECT_EQ(packs.back().header("transfer-encoding"), "chunked");

    // The first pull request of a fresh repository, hence number 1.
    Json pull = api_json("POST", "/repos/ana/web/pulls",
                         R"({"head":"cambios","base":"main","title":"Datos nuevos","body":""})");
    ASSERT_EQ(pull.at("number"), 1);
    EXPECT_EQ(pull.at("mergeable"), true);
    EXPECT_EQ(pull.at("head").at("ref"), "cambios");
    EXPECT_EQ(pull.at("base").at("ref"), "main");
    EXPECT_EQ(pull.at("user").at("login"), "ana");

    // The .diff answer is plain text, not JSON, so api() is used. "+línea 19999" is the last line
    // the loop above wrote.
    auto diff = api("GET", "/repos/ana/web/pulls/1.diff");
    ASSERT_TRUE(diff.ok());
    EXPECT_NE(diff->body.find("+++ b/datos.txt"), std::string::npos);
    EXPECT_NE(diff->body.find("+línea 19999"), std::string::npos);

    // An unknown style is refused as the form binding refuses it; a closed
    // request is not found for merging.
    auto unknown = api("POST", "/repos/ana/web/pulls/1/merge", R"({"Do":"octopus"})");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->status, 422);
    // The request is closed and then reopened so the merge tests that follow start from an open
    // request.
    api_json("PATCH", "/repos/ana/web/pulls/1", R"({"state":"closed"})");
    auto closed = api("POST", "/repos/ana/web/pulls/1/merge", R"({"Do":"merge"})");
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(closed->status, 404);
    api_json("PATCH", "/repos/ana/web/pulls/1", R"({"state":"open"})");

    // A head that moved since the caller looked is a 409.
    auto moved = api("POST", "/repos/ana/web/pulls/1/merge",
                     R"({"Do":"merge","head_commit_id":"0000000000000000000000000000000000000000"})");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->status, 409);
    // delete_branch_after_merge is checked below through ls-remote: the cambios branch must be
    // gone.
    auto merged = api("POST", "/repos/ana/web/pulls/1/merge", R"({"Do":"merge","delete_branch_after_merge":true})");
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->status, 200) << merged->body;
    Json after = api_json("GET", "/repos/ana/web/pulls/1");
    EXPECT_EQ(after.at("merged"), true);
    EXPECT_EQ(after.at("state"), "closed");
    auto diff_after = api("GET", "/repos/ana/web/pulls/1.diff");
    ASSERT_TRUE(diff_after.ok());
    EXPECT_EQ(diff_after->body, diff->body) << "a merged request keeps its diff";
    auto refs = git({"ls-remote", "--heads", "origin"}, work, header);
    EXPECT_EQ(refs.out.find("refs/heads/cambios"), std::string::npos) << refs.out;
    // After fetching, origin/main must hold the merged file. "cat-file -e" exits 0 only if the
    // object exists.
    ASSERT_EQ(git({"fetch", "-q", "origin"}, work, header).status, 0);
    EXPECT_EQ(git({"cat-file", "-e", "origin/main:datos.txt"}, work).status, 0);

    // Many local commits the server lacks, newer than anything it has, make the
    // fetch negotiation long enough for git to gzip its request body.
    std::string stream;
    // Builds a fast-import stream. Each commit on refs/heads/local has a committer time far past
    // the server's commits and a data block whose byte count must match the message. It also
    // changes n.txt inline.
    for (int i = 0; i < 120; ++i) {
        const std::string msg = "local " + std::to_string(i) + "\n";
        stream += "commit refs/heads/local\ncommitter Ana <ana@example.com> " + std::to_string(4000000000LL + i) +
                  " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "M 100644 inline n.txt\ndata " +
                  std::to_string(msg.size()) + "\n" + msg + "\n";
    }
    ASSERT_EQ(run_process({"git", "-C", work.string(), "fast-import", "--quiet"}, stream).status, 0);
    // A server-side commit on main gives the fetch something new to download, forcing a
    // negotiation.
    gitea.control("commit", {{"owner", "ana"}, {"name", "web"}, {"files", {{"nuevo.txt", "n\n"}}}});
    // Only this fetch's requests are looked at. Any one gzip-encoded upload-pack POST is enough.
    gitea.clear_requests();
    auto fetched = git({"fetch", "-q", "origin"}, work, header);
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(git({"cat-file", "-e", "origin/main:nuevo.txt"}, work).status, 0);
    bool gzipped = false;
    for (const auto& r : gitea.requests_matching("POST", "/git-upload-pack$"))
        gzipped = gzipped || r.header("content-encoding") == "gzip";
    EXPECT_TRUE(gzipped);

    // A protected branch the user may not push to, and a user without write
    // access, are refused as the server refuses them.
    ASSERT_EQ(git({"switch", "-q", "-c", "main2", "origin/main"}, work).status, 0);
    ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "vacío"}, work).status, 0);
    gitea.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"},
                                 {"protected", true}, {"user_can_push", false}});
    auto protected_push = git({"push", "origin", "HEAD:main"}, work, header);
    EXPECT_NE(protected_push.status, 0);
    // git relays the server's refusal text on its standard error, which is what is searched here.
    EXPECT_NE(protected_push.err.find("Not allowed to push to protected branch main"), std::string::npos)
        << protected_push.err;
    // Protection is lifted, but the repository's permissions now deny push, so the push still
    // fails. Setting permissions to null then restores the default and the same push succeeds.
    gitea.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"}, {"protected", false}});
    gitea.control("set_repo", {{"owner", "ana"}, {"name", "web"},
                               {"permissions", {{"admin", false}, {"push", false}, {"pull", true}}}});
    EXPECT_NE(git({"push", "origin", "HEAD:main"}, work, header).status, 0);
    gitea.control("set_repo", {{"owner", "ana"}, {"name", "web"}, {"permissions", nullptr}});
    auto allowed = git({"push", "-q", "origin", "HEAD:main"}, work, header);
    EXPECT_EQ(allowed.status, 0) << allowed.err;

    // Merging again is refused with 405 and an empty message, as the server does.
    auto again = api("POST", "/repos/ana/web/pulls/1/merge", R"({"Do":"merge"})");
    // Pull 1 was merged earlier in this test, so this is the second merge of the same request.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 405);
    EXPECT_EQ(json_parse(again->body).value().at("message"), "");
}

TEST_F(GiteaServerTest, ConflictingPullIsNotMergeableAndReviewsAreCounted) {
    gitea.create_repo("ana", "web");
    gitea.add_user("luis", "clave", "Luis Gil");
    // add_token hands back a token for luis, used below to act as the reviewer.
    const std::string luis = gitea.control("add_token", {{"login", "luis"}}).at("token");
    // The sha of this first commit is kept so a branch can later be forked from before main
    // changed a.txt.
    const std::string base = gitea.control("commit", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"},
                                                      {"author", "ana"}, {"files", {{"a.txt", "base\n"}}}})
                                 .at("sha");
    // With no branch given the commit lands on main, changing a.txt away from "base\n".
    gitea.control("commit", {{"owner", "ana"}, {"name", "web"}, {"files", {{"a.txt", "main\n"}}}});
    // A branch from the older commit, not yet touching a.txt.
    gitea.control("commit", {{"owner", "ana"}, {"name", "web"}, {"branch", "otra"}, {"from", base},
                             {"files", {{"b.txt", "x\n"}}}});
    // Built through the control channel, not the API, naming luis as requested reviewer.
    Json pull = gitea.control("create_pull", {{"owner", "ana"}, {"name", "web"}, {"author", "ana"},
                                              {"head", "otra"}, {"base", "main"}, {"title", "Otra"},
                                              {"reviewers", {"luis"}}});
    EXPECT_EQ(pull.at("mergeable"), true);
    EXPECT_EQ(pull.at("requested_reviewers")[0].at("login"), "luis");

    Json pending = api_json("GET", "/repos/issues/search?type=pulls&state=open&review_requested=true&limit=50");
    EXPECT_TRUE(pending.empty()) << "ana's own request waits for luis, not for her";
    // Acting as luis, the same search now lists the request waiting for his review.
    token = luis;
    pending = api_json("GET", "/repos/issues/search?type=pulls&state=open&review_requested=true&limit=50");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].at("repository").at("full_name"), "ana/web");
    EXPECT_EQ(pending[0].at("number"), 1);

    // Branch protection wants one approval: merging before it is refused.
    gitea.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"},
                                 {"protected", true}, {"required_approvals", 1}});
    // One approval is required and none exists yet, so the merge is refused with 405.
    auto early = api("POST", "/repos/ana/web/pulls/1/merge", R"({"Do":"merge"})");
    ASSERT_TRUE(early.ok());
    EXPECT_EQ(early->status, 405);
    // A body holding only a space counts as no text.
    auto bare_refusal = api("POST", "/repos/ana/web/pulls/1/reviews", R"({"event":"REQUEST_CHANGES","body":" "})");
    ASSERT_TRUE(bare_refusal.ok());
    EXPECT_EQ(bare_refusal->status, 422) << "asking for changes needs a text";
    Json review = api_json("POST", "/repos/ana/web/pulls/1/reviews", R"({"event":"APPROVED","body":""})");
    EXPECT_EQ(review.at("state"), "APPROVED");
    EXPECT_EQ(review.at("user").at("login"), "luis");
    Json reviews = api_json("GET", "/repos/ana/web/pulls/1/reviews?limit=50");
    // Before the approval the request to luis was the only entry. The decision takes its place,
    // leaving one.
    ASSERT_EQ(reviews.size(), 1u) << "the review request is replaced by the decision";
    EXPECT_EQ(reviews[0].at("stale"), false);

    // A new commit on the head makes the approval stale and, here, collides.
    gitea.control("commit", {{"owner", "ana"}, {"name", "web"}, {"branch", "otra"},
                             {"files", {{"a.txt", "otra\n"}}}});
    reviews = api_json("GET", "/repos/ana/web/pulls/1/reviews?limit=50");
    EXPECT_EQ(reviews[0].at("stale"), true);
    EXPECT_EQ(api_json("GET", "/repos/ana/web/pulls/1").at("mergeable"), false);
    // Protection is lifted so the 405 below comes from the conflict, not from the stale approval.
    gitea.control("set_branch", {{"owner", "ana"}, {"name", "web"}, {"branch", "main"}, {"protected", false}});
    auto conflict = api("POST", "/repos/ana/web/pulls/1/merge", R"({"Do":"merge"})");
    ASSERT_TRUE(conflict.ok());
    EXPECT_EQ(conflict->status, 405);
}

TEST_F(GiteaServerTest, EveryMergeStyleChangesTheBareRepositoryAsTheServerWould) {
    // One merge attempt per entry.
    struct Case {
        std::string style;
        bool base_moves;    // main gets a commit after the branch left it
        // When false, rebase merges are switched off on the repository before the attempt.
        bool allowed;
        // The HTTP status the merge call must answer.
        int status;
        int tip_parents;    // parents of the new tip of main (when merged)
    };
    // Traced: merge and rebase-merge leave a merge commit with 2 parents. Squash and rebase leave
    // a single-parent tip. Fast-forward-only succeeds only when the base has not moved, ending at
    // the branch's own commit. Fast-forward-only over a moved base fails with 405, and so does
    // rebase once disallowed.
    const std::vector<Case> cases = {
        {"merge", true, true, 200, 2},         {"squash", true, true, 200, 1},
        {"rebase", true, true, 200, 1},        {"rebase-merge", true, true, 200, 2},
        {"fast-forward-only", false, true, 200, 1}, {"fast-forward-only", true, true, 405, 0},
        {"rebase", true, false, 405, 0},
    };
    // The bare repository lets each case read the base branch's tip with git directly.
    const fs::path bare = gitea.create_repo("ana", "web");
    // Adds owner and name to every control call. args is taken by value, so the caller's literal
    // is extended in a copy.
    auto ctl = [&](const std::string& action, Json args) {
        args["owner"] = "ana";
        args["name"] = "web";
        return gitea.control(action, args);
    };
    // Numbering gives each case its own base1/rama1, base2/rama2 and so on, so earlier merges
    // cannot affect later cases.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        // Each case merges its own branch into its own base branch.
        const std::string base = "base" + std::to_string(++n);
        const std::string branch = "rama" + std::to_string(n);
        // Each base starts with a file unique to it.
        ctl("commit", {{"branch", base}, {"files", {{base + ".txt", "b\n"}}}});
        // The branch tip's sha is kept to compare with the fast-forwarded base later.
        const std::string head =
            ctl("commit", {{"branch", branch}, {"from", base}, {"files", {{"rama.txt", "r\n"}}}}).at("sha");
        // A later commit on the base means the branch no longer descends from its tip, ruling out
        // a fast-forward.
        if (c.base_moves) ctl("commit", {{"branch", base}, {"files", {{"main.txt", "m\n"}}}});
        // This stays off for the rest of the loop. The disallowed case is the last in the table.
        if (!c.allowed) ctl("set_repo", {{"allow_rebase", false}});
        // Pull numbers grow across cases in the one repository, so the number is read from each
        // answer.
        const int number = ctl("create_pull", {{"author", "ana"}, {"head", branch}, {"base", base}}).at("number");
        auto res = api("POST", "/repos/ana/web/pulls/" + std::to_string(number) + "/merge",
                       Json{{"Do", c.style}, {"delete_branch_after_merge", true}}.dump());
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res->status, c.status) << res->body;
        // A refused merge must leave the request unmerged. The tip checks are then skipped.
        if (c.status != 200) {
            EXPECT_EQ(api_json("GET", "/repos/ana/web/pulls/" + std::to_string(number)).at("merged"), false);
            continue;
        }
        // The new tip: its parents, and the branch's file in its tree.
        auto tip = run_process({"git", "-C", bare.string(), "cat-file", "-p", base});
        int parents = 0;
        for (size_t at = tip.out.find("\nparent "); at != std::string::npos; at = tip.out.find("\nparent ", at + 1))
            ++parents;
        EXPECT_EQ(parents, c.tip_parents) << tip.out;
        // Whatever the style, the branch's rama.txt must end up in the base's tree.
        EXPECT_EQ(run_process({"git", "-C", bare.string(), "cat-file", "-e", base + ":rama.txt"}).status, 0);
        // Fast-forward creates no commit: the base now points at exactly the branch's head.
        if (c.style == "fast-forward-only") {
            EXPECT_EQ(api_json("GET", "/repos/ana/web/branches/" + base).at("commit").at("id"), head);
        }
        auto gone = api("GET", "/repos/ana/web/branches/" + branch);
        ASSERT_TRUE(gone.ok());
        EXPECT_EQ(gone->status, 404) << "the branch is deleted after the merge";
    }
}

TEST_F(GiteaServerTest, ScriptedAnswersDelaysAndStopListening) {
    gitea.create_repo("ana", "web");
    gitea.script("GET", R"(^/api/v1/repos/ana/web\?)", 0);  // never matches: no query is sent
    // Answers the next two matching GETs with 500 and this body after no delay. The call after the
    // loop gets the real 200 again.
    gitea.script("GET", "/repos/ana/web$", 500, R"({"message":"x"})", 0, 2);
    for (int i = 0; i < 2; ++i) {
        auto res = api("GET", "/repos/ana/web");
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->body, R"({"message":"x"})");
        // Scripted bodies carry a JSON content type with charset unless headers say otherwise.
        EXPECT_EQ(res->header("content-type").value_or(""), "application/json;charset=utf-8");
    }
    EXPECT_EQ(api("GET", "/repos/ana/web")->status, 200);

    // An empty method matches any method. The extra Content-Type header and empty body are served
    // once with 502.
    gitea.script("", "/user$", 502, "", 0, 1, {{"Content-Type", "text/html"}});
    auto empty = api("GET", "/user");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->status, 502);
    EXPECT_EQ(empty->body, "");

    // A delay beyond the client's time limit is a time-out.
    gitea.script("GET", "/user$", 200, "{}", 1500);
    auto slow = api("GET", "/user", "", std::chrono::milliseconds(300));
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);

    // Once the server stops accepting connections, the error kind is Connect rather than Timeout.
    gitea.stop_listening();
    auto gone = api("GET", "/user");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, HttpErrorKind::Connect);
}

TEST_F(GiteaServerTest, DispatchedRunsFollowTheirPlanOnePollAtATime) {
    gitea.create_repo("ana", "web");
    // The workflow file only declares a workflow_dispatch trigger, which the dispatch call below
    // needs.
    gitea.control("commit", {{"owner", "ana"}, {"name", "web"},
                             {"files", {{".gitea/workflows/desplegar.yml",
                                         "name: Desplegar\non:\n  workflow_dispatch:\n"}}}});
    // Each poll of the runs list advances the run one state along this plan.
    gitea.control("set_repo", {{"owner", "ana"}, {"name", "web"},
                               {"run_plan", {"queued", "in_progress", "failure"}}});
    // Publish a version tag on the server.
    const fs::path work = env.root() / "w";
    const std::string header = TestGitea::git_auth_header("ana", token);
    ASSERT_EQ(git({"clone", "-q", gitea.clone_url("ana", "web"), work.string()}, {}, header).status, 0);
    // An annotated tag, so the tags API has a message to report.
    ASSERT_EQ(git({"tag", "-a", "v1.2.0", "-m", "Versión 1.2.0"}, work).status, 0);
    ASSERT_EQ(git({"push", "-q", "origin", "refs/tags/v1.2.0"}, work, header).status, 0);
    Json tags = api_json("GET", "/repos/ana/web/tags?limit=50");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].at("name"), "v1.2.0");
    EXPECT_EQ(tags[0].at("message"), "Versión 1.2.0");

    // A ref that does not exist is refused; the tag ref is taken.
    auto bad = api("POST", "/repos/ana/web/actions/workflows/desplegar.yml/dispatches",
                   R"({"ref":"refs/tags/v9","inputs":{}})");
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->status, 404);
    // A successful dispatch answers 204 with no body.
    auto started = api("POST", "/repos/ana/web/actions/workflows/desplegar.yml/dispatches",
                       R"({"ref":"refs/tags/v1.2.0","inputs":{"entorno":"pre"}})");
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started->status, 204);

    // Gitea 1.25's shapes: the epoch for a time not come yet, no creation
    // time, no conclusion before the end, no head branch for a tag.
    const std::string first_id = std::to_string(
        gitea.control("runs", {{"owner", "ana"}, {"name", "web"}}).at("runs")[0].at("id").get<long long>());
    // Still queued: started_at is the epoch and the job has no conclusion or runner.
    Json waiting = api_json("GET", "/repos/ana/web/actions/runs/" + first_id + "/jobs?limit=50").at("jobs")[0];
    EXPECT_EQ(waiting.at("started_at"), "1970-01-01T00:00:00Z");
    EXPECT_FALSE(waiting.contains("conclusion"));
    EXPECT_FALSE(waiting.contains("runner_id"));
    std::vector<std::pair<std::string, std::string>> seen;
    Json run;
    // Four polls against a three-state plan: the fourth shows the run staying at its last state.
    for (int i = 0; i < 4; ++i) {
        Json runs = api_json("GET", "/repos/ana/web/actions/runs?limit=10");
        ASSERT_EQ(runs.at("workflow_runs").size(), 1u);
        run = runs.at("workflow_runs")[0];
        // value() substitutes "-" where the run has no conclusion key.
        seen.emplace_back(run.at("status"), run.value("conclusion", "-"));
        // Only the first poll, still queued, shows the epoch as start time. The completion time
        // stays the epoch for the first two polls, before the run ends.
        EXPECT_EQ(run.at("started_at") == "1970-01-01T00:00:00Z", i == 0) << i;
        EXPECT_EQ(run.at("completed_at") == "1970-01-01T00:00:00Z", i < 2) << i;
        EXPECT_FALSE(run.contains("created_at"));
        EXPECT_FALSE(run.contains("head_branch"));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"queued", "-"}, {"in_progress", "-"}, {"completed", "failure"}, {"completed", "failure"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(run.at("path"), "desplegar.yml@refs/tags/v1.2.0");
    EXPECT_EQ(gitea.control("runs", {{"owner", "ana"}, {"name", "web"}})
                  .at("runs")[0].at("inputs").at("entorno"), "pre");

    const long long run_id = run.at("id");
    Json jobs = api_json("GET", "/repos/ana/web/actions/runs/" + std::to_string(run_id) + "/jobs?limit=50");
    ASSERT_EQ(jobs.at("jobs").size(), 1u);
    EXPECT_EQ(jobs.at("jobs")[0].at("conclusion"), "failure");
    EXPECT_EQ(jobs.at("jobs")[0].at("steps").size(), 3u);
    const long long job_id = jobs.at("jobs")[0].at("id");
    // The log is stored with a CRLF and must come back byte for byte, carriage return included.
    gitea.control("set_job", {{"owner", "ana"}, {"name", "web"}, {"id", job_id}, {"log", "uno\r\ndos\n"}});
    auto log = api("GET", "/repos/ana/web/actions/jobs/" + std::to_string(job_id) + "/logs");
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->body, "uno\r\ndos\n");
}

// A test that dies without running destructors must not leave its server
// behind: the server ends when its standard input closes.
TEST(GiteaServerProcess, EndsWhenTheTestProcessDies) {
    TempEnv env;
    // The pipe carries the server's root folder and port from the child back to this process.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The server is created in a child that then exits abruptly, so nothing it owned gets cleaned
    // up by this process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        try {
            TestGitea gitea;
            const int port = gitea.port();
            // Checked here: once this process is gone the server may remove it at any moment.
            if (!fs::exists(gitea.root())) _exit(4);
            // size() + 1 writes the terminating NUL, which the parent reads up to.
            if (write(fds[1], gitea.root().c_str(), gitea.root().string().size() + 1) < 0) _exit(2);
            if (write(fds[1], &port, sizeof port) != sizeof port) _exit(2);
            _exit(0);  // as a crash would: the wrapper's destructor never runs
        } catch (...) {
            _exit(3);
        }
    }
    // The parent drops its write end so a read sees end of file if the child dies before writing,
    // instead of blocking forever.
    close(fds[1]);
    int port = 0;
    std::string root;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\0') root.push_back(ch);
    ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server's folder existed while it ran";

    bool refused = false;
    // Polls for up to about 20 seconds (2000 tries of 10 ms) until a connection to the port is
    // refused. A fresh socket is made for each try.
    for (int i = 0; i < 2000 && !refused; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
        close(fd);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    // Then waits up to another 20 seconds for the server to delete its folder.
    for (int i = 0; i < 2000 && fs::exists(root); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(root)) << "its temporary repositories are gone too";
}

}  // namespace
