// Review requests through the window's commands and the review-request watcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/session.h"
#include "services/reviews.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

using Notification = RecordingHost::Notification;

// The owner and name that every test-server control call for this project needs.
const Json kRepo = {{"owner", "equipo"}, {"name", "web"}};

// update overwrites keys already present, so kRepo's owner and name always win over the same keys
// in args.
Json with_repo(Json args) {
    args.update(kRepo);
    return args;
}

// Moves the project onto the pushed working version "trabajo" with one commit
// ahead of main, and lets a refresh cache its status.
void start_working_version(CommandWorld& world) {
    // ASSERT inside a void helper only returns from the helper; the calling test goes on with
    // whatever state was reached.
    ASSERT_TRUE(world.git().git({"switch", "-c", "trabajo"}).ok());
    world.git().write("nuevo.txt", "hola\n");
    // save_and_push commits the new file and pushes the branch, so the server has the working
    // version one commit ahead of main.
    ASSERT_TRUE(answer_value(world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", "nuevo texto"}}))["ok"]
                    .get<bool>());
    // Review commands need a cached status (otherwise they answer the still-checking text), so a
    // refresh fills it.
    answer_value(world.call("refresh_now"));
}

// Copies the entry out under review_lock, so the caller never holds the lock. A missing entry
// gives nullopt.
std::optional<ProjectReview> cached_review(CommandWorld& world) {
    std::lock_guard lock(world.state()->review_lock);
    auto it = world.state()->review_cache.find("equipo/web");
    if (it == world.state()->review_cache.end()) return std::nullopt;
    return it->second;
}

std::string branch_of(CommandWorld& world) { return world.git().git_out({"branch", "--show-current"}); }

TEST(ReviewCommands, AskedApprovedAnnouncedAndIntegrated) {
    CommandWorld world;
    // Protecting main with one required approval is where review_options gets its "required" of 1.
    world.gitea().control("set_branch", with_repo({{"branch", "main"}, {"protected", true}, {"required_approvals", 1}}));
    start_working_version(world);

    const Json options = answer_value(world.call("review_options", Json{{"id", "equipo/web"}}));
    EXPECT_EQ(options["required"], 1);
    // The signed-in user is never offered as a reviewer of their own request.
    for (const auto& user : options["reviewers"]) EXPECT_NE(user["login"], "ana");

    // The title is blank on purpose: the request then takes the branch name, "trabajo", as its
    // title.
    auto ask = [&](const Json& reviewers) {
        return world.call("request_review", Json{{"id", "equipo/web"}, {"title", "  "}, {"description", "d"},
                                                 {"reviewers", reviewers}});
    };
    // An empty reviewer list is refused with text before any request is made.
    EXPECT_EQ(ask(Json::array()).body, "Elige al menos un revisor.");
    const Json asked = answer_value(ask(Json::array({"bea"})));
    EXPECT_EQ(asked["message"], "Solicitud de revisión enviada. Te avisaremos cuando la aprueben.");
    auto review = cached_review(world);
    ASSERT_TRUE(review);
    EXPECT_EQ(review->title, "trabajo");
    EXPECT_EQ(review->state, "open");
    // The required count is stored with the cached review, copied from the branch protection.
    EXPECT_EQ(review->required, 1u);
    // Asking again reuses the open request.
    answer_value(ask(Json::array({"bea"})));
    // A second request for the same branch finds the open one and keeps its number instead of
    // opening a new one.
    EXPECT_EQ(cached_review(world)->number, review->number);

    // With one approval the request meets the protection rule. Of the two refreshes after it, only
    // the first notifies, so readiness is announced once.
    world.gitea().control("add_review", with_repo({{"number", review->number}, {"user", "bea"}, {"state", "APPROVED"}}));
    answer_value(world.call("refresh_now"));
    answer_value(world.call("refresh_now"));
    EXPECT_EQ(world.host().notifications(),
              (std::vector<Notification>{{"web", "«trabajo» está aprobada y lista para integrar."}}));

    // Integrating leaves the local copy on main with the working version's file in it, and removes
    // the cached review.
    const Json merged = answer_value(world.call("merge_review", Json{{"id", "equipo/web"}}));
    EXPECT_EQ(merged, (Json{{"ok", true}, {"message", "Cambios integrados en la versión principal."},
                            {"conflicts", Json::array()}}));
    EXPECT_EQ(branch_of(world), "main");
    EXPECT_TRUE(world.git().exists("nuevo.txt"));
    EXPECT_FALSE(cached_review(world));
    // With the cached review gone, a second merge has no open request to act on and is refused
    // with text.
    EXPECT_EQ(world.call("merge_review", Json{{"id", "equipo/web"}}).body,
              "No hay ninguna solicitud abierta para esta versión de trabajo.");
}

TEST(ReviewCommands, MergeRefusalsAreWorded) {
    CommandWorld world;
    start_working_version(world);
    const Json pull = world.gitea().control(
        "create_pull", with_repo({{"author", "ana"}, {"head", "trabajo"}, {"base", "main"}, {"title", "t"}}));
    const Json args = Json{{"owner", "equipo"}, {"repo", "web"}, {"number", pull["number"]}};
    // A 405 whose body is JSON with a message gets that message added in parentheses to the fixed
    // refusal text.
    world.gitea().script("POST", "/pulls/[0-9]+/merge", 405, R"({"message":"Please try again later"})");
    EXPECT_EQ(answer_value(world.call("merge_request", args))["message"],
              "Todavía no se puede integrar: faltan aprobaciones o comprobaciones (Please try again later).");
    // A body that is not JSON leaves out the parenthesis and keeps only the fixed text.
    world.gitea().script("POST", "/pulls/[0-9]+/merge", 405, "no json");
    EXPECT_EQ(answer_value(world.call("merge_request", args))["message"],
              "Todavía no se puede integrar: faltan aprobaciones o comprobaciones.");
    // 409 is worded as a conflict with main and sends the user to bring in the server's changes.
    world.gitea().script("POST", "/pulls/[0-9]+/merge", 409, "{}");
    EXPECT_EQ(answer_value(world.call("merge_request", args))["message"],
              "Los cambios chocan con la versión principal. Usa «Traer novedades» y vuelve a intentarlo.");
    // A refused integration leaves the local copy on the working branch.
    EXPECT_EQ(branch_of(world), "trabajo");
    const auto kinds = world.event_kinds();
    // Each of the three refused attempts still records a revision_integrada event.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "revision_integrada"), 3);
}

// The repository's preferred style decides how the request is integrated:
// squashed, the working version's commit is not on the server's main.
TEST(ReviewCommands, IntegratesWithTheRepositorysMergeStyle) {
    CommandWorld world;
    // The repository's default merge style is set to squash before the request exists.
    world.gitea().control("set_repo", with_repo({{"default_merge_style", "squash"}}));
    start_working_version(world);
    // The local head commit is captured so it can be looked for on the server's main afterwards.
    const std::string head = world.git().git_out({"rev-parse", "HEAD"});
    const Json pull = world.gitea().control(
        "create_pull", with_repo({{"author", "ana"}, {"head", "trabajo"}, {"base", "main"}, {"title", "t"}}));
    const Json merged = answer_value(
        world.call("merge_request", Json{{"owner", "equipo"}, {"repo", "web"}, {"number", pull["number"]}}));
    EXPECT_EQ(merged["message"], "Cambios integrados en la versión principal.");
    world.git().server_git({"fetch", "--quiet", "origin"});
    // One commit with one parent on main, carrying the change but not the commit itself.
    const std::string line = world.git().server_git({"rev-list", "--parents", "-n1", "origin/main"});
    // rev-list --parents prints the commit and then its parents, separated by spaces. One space
    // means exactly one parent, so the tip is not a merge commit.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
    // The working version's own commit is neither main's tip nor its parent.
    EXPECT_EQ(line.find(head), std::string::npos);
    EXPECT_NE(world.git().server_git({"show", "origin/main:nuevo.txt"}).find("hola"), std::string::npos);
}

// A diff past the size the detail carries comes cut on a character boundary.
TEST(ReviewCommands, DetailCutsAVeryLongDiff) {
    CommandWorld world;
    ASSERT_TRUE(world.git().git({"switch", "-c", "grande"}).ok());
    std::string line;
    // Each "ñandú " holds two-byte UTF-8 characters, so a byte cut can land inside a character.
    for (int i = 0; i < 30; ++i) line += "ñandú ";
    std::string big;
    while (big.size() < 3300000) big += line + "\n";
    world.git().write("grande.txt", big);
    ASSERT_TRUE(answer_value(world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", "grande"}}))["ok"]
                    .get<bool>());
    const Json pull = world.gitea().control(
        "create_pull", with_repo({{"author", "bea"}, {"head", "grande"}, {"base", "main"}, {"title", "t"}}));
    const Json detail = answer_value(
        world.call("review_detail", Json{{"owner", "equipo"}, {"repo", "web"}, {"number", pull["number"]}}));
    EXPECT_TRUE(detail["diffTruncated"].get<bool>());
    const std::string diff = detail["diff"];
    // 3145728 bytes is 3 × 1024 × 1024, the largest diff the detail carries.
    EXPECT_LE(diff.size(), 3145728u);
    // More than limit − 4 bytes remain, so the cut dropped fewer than 4 bytes, at most a partly
    // kept UTF-8 character.
    EXPECT_GT(diff.size(), 3145728u - 4);
    EXPECT_NE(diff.find("grande.txt"), std::string::npos);
}

TEST(ReviewWatcher, BringsACopyMergedOnTheServerHome) {
    CommandWorld world;
    start_working_version(world);
    const Json pull = world.gitea().control(
        "create_pull", with_repo({{"author", "ana"}, {"head", "trabajo"}, {"base", "main"}, {"title", "t"}}));
    // This refresh finds the request opened directly on the test server and caches it as this
    // project's review.
    answer_value(world.call("refresh_now"));
    ASSERT_TRUE(cached_review(world));

    // Unsaved changes keep the copy where it is; the merged review is kept.
    world.gitea().control("set_pull", with_repo({{"number", pull["number"]}, {"merged", true}, {"state", "closed"}}));
    // An untracked file counts as unsaved work. The watcher then leaves the copy on its branch but
    // records the request as merged.
    world.git().write("borrador.txt", "a medias\n");
    answer_value(world.call("refresh_now"));
    EXPECT_EQ(branch_of(world), "trabajo");
    EXPECT_EQ(cached_review(world)->state, "merged");
    EXPECT_TRUE(world.host().notifications().empty());

    // With the unsaved file gone, the next refresh switches to main, drops the cached review and
    // notifies the merge once.
    world.git().remove("borrador.txt");
    answer_value(world.call("refresh_now"));
    EXPECT_EQ(branch_of(world), "main");
    EXPECT_FALSE(cached_review(world));
    EXPECT_EQ(world.host().notifications(),
              (std::vector<Notification>{{"web", "«trabajo» se ha integrado en la versión principal."}}));
}

TEST(ReviewWatcher, AnnouncesEachWaitingRequestOnce) {
    CommandWorld world;
    // Four branches are created on the server, but only the first three get requests asking the
    // signed-in user to review.
    for (int i = 1; i <= 4; ++i) {
        const std::string branch = "b" + std::to_string(i);
        world.gitea().control("commit", with_repo({{"branch", branch}, {"from", "main"},
                                                   {"files", {{branch + ".txt", "x"}}}}));
        if (i < 4)
            world.gitea().control("create_pull", with_repo({{"author", "bea"}, {"head", branch}, {"base", "main"},
                                                            {"title", "cambio " + branch},
                                                            {"reviewers", Json::array({"ana"})}}));
    }
    // The first refresh sums the three waiting requests into one notification. The second refresh
    // adds none because each request is announced only once.
    answer_value(world.call("refresh_now"));
    answer_value(world.call("refresh_now"));
    // A fourth request arrives later and, being the only new one, is announced alone with its
    // title and project.
    world.gitea().control("create_pull", with_repo({{"author", "bea"}, {"head", "b4"}, {"base", "main"},
                                                    {"title", "cambio b4"}, {"reviewers", Json::array({"ana"})}}));
    answer_value(world.call("refresh_now"));
    const std::string title = "Tienes una solicitud de revisión pendiente de aprobar";
    EXPECT_EQ(world.host().notifications(),
              (std::vector<Notification>{{title, "Tienes 3 solicitudes esperando tu aprobación."},
                                         {title, "«cambio b4» en web"}}));
    const auto counts = world.host().events_named("reviews-changed");
    // Each of the three refreshes sends one reviews-changed event carrying the current count,
    // which ends at 4.
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts.back().payload, 4);
    EXPECT_EQ(answer_value(world.call("pending_count")), 4);

    const Json lists = answer_value(world.call("list_review_requests"));
    ASSERT_EQ(lists["pending"].size(), 4u);
    EXPECT_EQ(lists["pending"][0]["author"]["login"], "bea");
    // "mine" is empty because every request was opened by another user.
    EXPECT_EQ(lists["mine"], Json::array());
}

TEST(ReviewCommands, DetailAndDecisions) {
    CommandWorld world;
    start_working_version(world);
    const Json pull = world.gitea().control(
        "create_pull", with_repo({{"author", "bea"}, {"head", "trabajo"}, {"base", "main"}, {"title", "t"}}));
    // A review still in the PENDING state is not counted: the detail shows no reviews and zero
    // approvals.
    world.gitea().control("add_review", with_repo({{"number", pull["number"]}, {"user", "carlos"}, {"state", "PENDING"}}));
    const Json args = Json{{"owner", "equipo"}, {"repo", "web"}, {"number", pull["number"]}};

    const Json detail = answer_value(world.call("review_detail", args));
    EXPECT_EQ(detail["pull"]["head"], "trabajo");
    EXPECT_EQ(detail["reviews"], Json::array());
    EXPECT_EQ(detail["approvals"], 0);
    // isAuthor is false because the request was opened by another user, not the signed-in one.
    EXPECT_FALSE(detail["isAuthor"].get<bool>());
    EXPECT_NE(detail["diff"].get<std::string>().find("nuevo.txt"), std::string::npos);
    EXPECT_FALSE(detail["diffTruncated"].get<bool>());

    auto decide = [&](bool approve, const std::string& comment) {
        Json call = args;
        call["approve"] = approve;
        call["comment"] = comment;
        return world.call("submit_review", call);
    };
    // Asking for changes with only blanks as the comment is refused.
    EXPECT_EQ(decide(false, "   ").body, "Explica qué cambios hacen falta.");
    EXPECT_EQ(answer_value(decide(false, "falta un título"))["message"], "Se han pedido cambios al autor.");
    // ana's own approval replaces her request for changes; main needs none, so it integrates.
    EXPECT_EQ(answer_value(decide(true, ""))["message"], "Aprobada e integrada en la versión principal.");
    EXPECT_EQ(branch_of(world), "main");
    // After subir from save_and_push, each of the three submit_review calls records an event, the
    // refused blank one included.
    EXPECT_EQ(world.event_kinds(),
              (std::vector<std::string>{"subir", "cambios_pedidos", "cambios_pedidos", "revision_aprobada"}));
}

// Each opening step stops the call with its own text, and an earlier step's
// fault hides every later one: the request's owner, repo and number in that
// order, then the session; the project, its cached status, then the session.
TEST(ReviewCommands, OpeningsAnswerTheFirstFault) {
    CommandWorld world;
    std::string server_url;
    {
        std::lock_guard lock(world.state()->config_lock);
        // The server URL is read under config_lock, because the keyring entries are keyed by it.
        server_url = world.state()->config.server->url;
    }
    // Prefix shared by the argument-check errors, which name the key, the command and the reason.
    const std::string p = "invalid args `";
    const std::string unknown = "No se encuentra el proyecto.";
    const std::string pending = "Aún se está comprobando el proyecto. Inténtalo en unos segundos.";
    const std::string no_token = "No hay una sesión guardada. Vuelve a conectarte.";
    struct Case {
        const char* command;
        Json args;
        std::string text;
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) EXPECT_EQ(world.call(c.command, c.args).body, c.text) << c.command << c.args;
    };
    const Json web = {{"id", "equipo/web"}};

    // No status yet and no token in the keyring.
    ASSERT_TRUE(delete_token("ana", server_url).ok());
    // Only the first faulty key is reported. Owner is checked before repo and number, and the
    // session comes only after all three pass.
    check({
        {"review_detail", Json{{"repo", 5}, {"number", "x"}},
         p + "owner` for command `review_detail`: command review_detail missing required key owner"},
        {"merge_request", Json{{"owner", "equipo"}, {"number", "x"}},
         p + "repo` for command `merge_request`: command merge_request missing required key repo"},
        {"submit_review", Json{{"owner", "equipo"}, {"repo", "web"}, {"number", -1}},
         p + "number` for command `submit_review`: invalid value: integer `-1`, expected u64"},
        {"review_detail", Json{{"owner", "equipo"}, {"repo", "web"}, {"number", 1}}, no_token},
        {"review_options", Json{{"id", 1}},
         p + "id` for command `review_options`: invalid type: integer `1`, expected a string"},
        {"review_options", Json{{"id", "equipo/nada"}}, unknown},
        {"review_options", web, pending},
        {"merge_review", web, pending},
    });

    // A cached status, then the token lost again.
    ASSERT_TRUE(save_token("ana", server_url, world.token()).ok());
    // A refresh runs while the token is back, so the project gets a cached status.
    answer_value(world.call("refresh_now"));
    // With the status cached, the project checks pass and the lost session is now the first fault.
    ASSERT_TRUE(delete_token("ana", server_url).ok());
    check({
        {"review_options", web, no_token},
        {"merge_review", web, no_token},
    });
}

}  // namespace
}  // namespace nimbrel::test
