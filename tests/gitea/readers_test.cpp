// Values read from the server's JSON never fail: odd members become empty
// texts, zeros, false or empty lists.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "gitea/account.h"
#include "gitea/actions.h"
#include "gitea/client.h"
#include "gitea/merge.h"
#include "gitea/pulls.h"

namespace nimbrel {
namespace {

// Parses a case's literal so each reader below gets a real parsed value: objects, arrays, null and
// bare scalars alike.
Json j(const char* text) { return Json::parse(text); }

// json_i64 yields a value only for an integer member that fits in 64 signed bits. Every other
// shape reads as zero, so a caller cannot tell a real zero from a missing or odd member.
TEST(GiteaReaders, JsonI64) {
    struct Case {
        const char* object;
        std::int64_t value;
    };
    // 9223372036854775808 is one past INT64_MAX, so it reads as zero instead of wrapping, while
    // the two exact bounds survive. 2.0 and 1e2 are whole in value but are written as floating
    // numbers, and they read as zero just like 3.7.
    const Case cases[] = {
        {R"({"n": -5})", -5},
        {R"({"n": 3.7})", 0},
        {R"({"n": "12"})", 0},
        {R"({"n": 9223372036854775808})", 0},
        {R"({"n": 9223372036854775807})", INT64_MAX},
        {R"({"n": -9223372036854775808})", INT64_MIN},
        {R"({"n": 1e2})", 0},
        {R"({"n": 2.0})", 0},
        {R"({"n": true})", 0},
        {R"({"n": null})", 0},
        {R"({"m": 1})", 0},
        {R"([1])", 0},
    };
    // The case text is streamed so a failure names the object that produced it. The last two cases
    // show that a missing key and a non-object input both give zero.
    for (const auto& c : cases) EXPECT_EQ(json_i64(j(c.object), "n"), c.value) << c.object;
}

// parse_iso_time gives whole seconds from the epoch, negative before it. It gives nothing when the
// text is not a complete timestamp with a zone.
TEST(GiteaReaders, IsoTimes) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // Three spellings of one instant check the offset arithmetic. 10:05:33 at +01:00 minus one
    // hour, and 04:05:33 at -05:00 plus five hours, both land on 09:05:33 Z, which is 1772355933;
    // the seven fraction digits are dropped. A lower-case z and a leap day are accepted. An
    // impossible day, an hour of 25, a space for T, no zone, text after the zone, a dot without
    // digits and a signed year are all refused.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-03-01T09:05:33Z", 1772355933},
        {"2026-03-01T10:05:33.1234567+01:00", 1772355933},
        {"2026-03-01T04:05:33-05:00", 1772355933},
        {"1970-01-01T01:00:00+01:00", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"2024-02-29T00:00:00z", 1709164800},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-03-01 09:05:33Z", std::nullopt},
        {"2026-03-01T09:05:33", std::nullopt},
        {"2026-03-01T09:05:33Zx", std::nullopt},
        {"2026-03-01T09:05:33.Z", std::nullopt},
        {"2026-03-01T25:05:33Z", std::nullopt},
        {"+026-03-01T09:05:33Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso_time(c.text), c.seconds) << c.text;
}

// The server writes the epoch (or Go's zero time) for a moment that has not
// come yet: such a time reads as absent; other texts stay as written.
TEST(GiteaReaders, TimesAtOrBeforeTheEpochAreAbsent) {
    // json_time empties only texts that parse to an instant at or before the epoch, whatever their
    // offset. A later instant keeps its original spelling, offset included, and a text that does
    // not parse at all passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"t": "1970-01-01T00:00:00Z"})", ""},
        {R"({"t": "1970-01-01T01:00:00+01:00"})", ""},
        {R"({"t": "0001-01-01T00:00:00Z"})", ""},
        {R"({"t": "1970-01-01T00:00:01Z"})", "1970-01-01T00:00:01Z"},
        {R"({"t": "2026-03-01T10:05:33+01:00"})", "2026-03-01T10:05:33+01:00"},
        {R"({"t": "ayer"})", "ayer"},
        {R"({"t": null})", ""},
    };
    for (const auto& [object, text] : cases) EXPECT_EQ(json_time(j(object), "t"), text) << object;

    // A queued run of Gitea 1.25: no creation time, the epoch as its start,
    // no conclusion, no head branch on a tag.
    WorkflowRun queued = read_workflow_run(j(R"({"id": 7, "path": "deploy.yml@refs/tags/v1.2.0",
        "status": "queued", "started_at": "1970-01-01T00:00:00Z", "completed_at": "1970-01-01T00:00:00Z"})"));
    EXPECT_EQ(queued.started, "");
    EXPECT_EQ(queued.version, "v1.2.0");
    EXPECT_EQ(queued.conclusion, "");
    // An older server's queued run falls back on its creation time.
    WorkflowRun older = read_workflow_run(
        j(R"({"started_at": "1970-01-01T00:00:00Z", "created_at": "2026-03-02T10:00:00Z"})"));
    EXPECT_EQ(older.started, "2026-03-02T10:00:00Z");
    // The creation time is emptied by the same rule, here for the year-one zero time.
    EXPECT_EQ(read_workflow_run(j(R"({"created_at": "0001-01-01T00:00:00Z"})")).created, "");

    // A job and each of its steps go through the same rule, so every epoch time of a queued job
    // becomes empty.
    WorkflowJob waiting = read_workflow_job(j(R"({"id": 3, "status": "queued",
        "created_at": "2026-03-02T10:00:00Z", "started_at": "1970-01-01T00:00:00Z",
        "completed_at": "1970-01-01T00:00:00Z",
        "steps": [{"name": "s", "started_at": "1970-01-01T00:00:00Z", "completed_at": "1970-01-01T00:00:00Z"}]})"));
    // Comparing the dumped text pins the output key names and their order as well as the values.
    // Members the job lacks, such as a step's status, come out as empty strings rather than being
    // omitted.
    EXPECT_EQ(json_dump(workflow_job_to_json(waiting)),
              R"({"id":3,"name":"","status":"queued","conclusion":"","started":"","completed":"",)"
              R"("steps":[{"name":"s","status":"","conclusion":"","started":"","completed":""}]})");
}

// json_str returns text only for a string member of an object. Null, numbers, booleans, arrays,
// objects, a missing key and a non-object input all give the empty text.
TEST(GiteaReaders, JsonStrAndUser) {
    for (const char* object : {R"({"s": null})", R"({"s": 5})", R"({"s": true})", R"({"s": []})", R"({"s": {}})",
                               R"({})", R"("s")", R"(null)"})
        EXPECT_EQ(json_str(j(object), "s"), "") << object;
    // Non-ASCII text comes back byte for byte.
    EXPECT_EQ(json_str(j(R"({"s": "ñandú"})"), "s"), "ñandú");

    // json_user accepts an optional Json. No value, a null and a non-string full name each fall
    // back to empty fields, member by member, and any login present is kept.
    EXPECT_EQ(json_user(std::optional<Json>{}), (UserInfo{"", ""}));
    EXPECT_EQ(json_user(Json(nullptr)), (UserInfo{"", ""}));
    EXPECT_EQ(json_user(j(R"({"login": "ana", "full_name": 3})")), (UserInfo{"ana", ""}));
    EXPECT_EQ(json_user(j(R"({"login": "ana", "full_name": "Ana Pérez"})")), (UserInfo{"ana", "Ana Pérez"}));
}

TEST(GiteaReaders, ReadPullOfOddObjects) {
    // In a well-formed pull, head and base are read from nested objects. The null reviewer entry
    // becomes an empty user rather than being dropped, so the list keeps one entry per element.
    PullRequest full = read_pull(j(R"({
        "number": 7, "title": "T", "body": "B", "user": {"login": "ana", "full_name": "Ana"},
        "head": {"ref": "mejora", "sha": "abc"}, "base": {"ref": "main"}, "state": "open",
        "merged": false, "mergeable": true, "html_url": "u", "created_at": "c", "updated_at": "d",
        "requested_reviewers": [{"login": "luis"}, null]})"));
    EXPECT_EQ(full.number, 7);
    EXPECT_EQ(full.author, (UserInfo{"ana", "Ana"}));
    EXPECT_EQ(full.head_ref, "mejora");
    EXPECT_EQ(full.head_sha, "abc");
    EXPECT_EQ(full.base_ref, "main");
    EXPECT_TRUE(full.mergeable);
    EXPECT_EQ(full.requested_reviewers, (std::vector<UserInfo>{{"luis", ""}, {"", ""}}));

    // Members of the wrong type each take their default. A quoted number gives 0, a string head
    // has no ref or sha, the string true is not a boolean, and a reviewers object in place of an
    // array gives no reviewers.
    PullRequest odd = read_pull(j(R"({"number": "7", "head": "mejora", "merged": null, "mergeable": "true",
                                      "requested_reviewers": {"login": "x"}})"));
    EXPECT_EQ(odd.number, 0);
    EXPECT_EQ(odd.head_ref, "");
    EXPECT_EQ(odd.head_sha, "");
    EXPECT_FALSE(odd.merged);
    EXPECT_FALSE(odd.mergeable);
    EXPECT_TRUE(odd.requested_reviewers.empty());

    // An array in place of the object reads as an all-default pull.
    PullRequest none = read_pull(j("[]"));
    EXPECT_EQ(none.number, 0);
    EXPECT_EQ(none.state, "");
}

// required counts only when protected is the boolean true. can_merge stays true unless
// user_can_merge is the boolean false, so strings and null grant it.
TEST(GiteaReaders, BranchProtection) {
    struct Case {
        const char* branch;
        std::uint32_t required;
        bool can_merge;
    };
    // A negative count gives 0, and 99999999999, past the 32-bit range, clamps to 4294967295
    // instead of wrapping. The quoted true leaves the branch unprotected even though two approvals
    // are asked for.
    const Case cases[] = {
        {R"({"protected": false, "required_approvals": 2})", 0, true},
        {R"({"protected": true, "required_approvals": -1})", 0, true},
        {R"({"protected": true, "required_approvals": 2, "user_can_merge": false})", 2, false},
        {R"({"protected": "true", "required_approvals": 2, "user_can_merge": true})", 0, true},
        {R"({"protected": true, "required_approvals": 99999999999, "user_can_merge": null})", 4294967295u, true},
        {R"({"protected": true, "user_can_merge": "false"})", 0, true},
        {R"(null)", 0, true},
    };
    for (const auto& c : cases) {
        BranchProtection p = read_branch_protection(j(c.branch));
        EXPECT_EQ(p.required, c.required) << c.branch;
        EXPECT_EQ(p.can_merge, c.can_merge) << c.branch;
    }
}

// Owner and repo each come from their own member when it gives a non-empty name; for the owner
// that is a plain string or an object's login. Otherwise they come from full_name split at its
// first slash, and a full_name without a slash gives neither.
TEST(GiteaReaders, SearchHitOwnerAndRepo) {
    struct Case {
        const char* repository;
        const char* owner;
        const char* repo;
    };
    // Splitting at the first slash turns a/b/c into owner a and repo b/c. In the fifth case the
    // login wins for the owner, while the empty name falls back on y.
    const Case cases[] = {
        {R"({"full_name": "equipo/web"})", "equipo", "web"},
        {R"({"full_name": "sinbarra"})", "", ""},
        {R"({"full_name": "a/b/c"})", "a", "b/c"},
        {R"({"owner": "dueño", "name": "app", "full_name": "x/y"})", "dueño", "app"},
        {R"({"owner": {"login": "org"}, "name": "", "full_name": "x/y"})", "org", "y"},
        {R"({"owner": {"login": ""}, "full_name": "x/y"})", "x", "y"},
        {R"({"owner": 5, "full_name": "x/y"})", "x", "y"},
        {R"(null)", "", ""},
    };
    for (const auto& c : cases) {
        // The other hit members stay fixed, so each case varies only the repository; the checks
        // below confirm those members are read whatever the repository holds.
        Json hit = {{"number", 3}, {"title", "T"}, {"updated_at", "2026-01-01T00:00:00Z"}};
        hit["repository"] = j(c.repository);
        ReviewRequestItem item = read_review_request_item(hit);
        EXPECT_EQ(item.owner, c.owner) << c.repository;
        EXPECT_EQ(item.repo, c.repo) << c.repository;
        EXPECT_EQ(item.number, 3);
        EXPECT_EQ(item.updated, "2026-01-01T00:00:00Z");
    }
    // This hit has no repository member at all.
    EXPECT_EQ(read_review_request_item(j("{}")).owner, "");
}

// Builds a review with only the fields count_reviews looks at; everything else keeps its default.
PullReview review(const char* login, const char* state, bool stale = false, bool dismissed = false) {
    PullReview r;
    r.user.login = login;
    r.state = state;
    r.stale = stale;
    r.dismissed = dismissed;
    return r;
}

// count_reviews keeps each reviewer's latest deciding review, which is APPROVED or REQUEST_CHANGES
// spelled exactly so. Comments, pending reviews and review requests leave the earlier decision
// standing. Dismissed reviews are skipped, and so are the author's own reviews, found by an exact
// login match.
TEST(GiteaReaders, CountReviews) {
    struct Case {
        const char* what;
        std::vector<PullReview> reviews;
        std::uint32_t approvals;
        bool changes;
    };
    // Staleness discounts only an approval: a stale request for changes still blocks. In the
    // dismissed case the later request is skipped, so the earlier approval is the latest decision
    // and counts.
    const Case cases[] = {
        {"approved then changes", {review("a", "APPROVED"), review("a", "REQUEST_CHANGES")}, 0, true},
        {"changes, comment, approved",
         {review("a", "REQUEST_CHANGES"), review("a", "COMMENT"), review("a", "APPROVED")}, 1, false},
        {"author's own approval", {review("autor", "APPROVED")}, 0, false},
        {"stale approval", {review("a", "APPROVED", true)}, 0, false},
        {"stale request for changes", {review("a", "REQUEST_CHANGES", true)}, 0, true},
        {"dismissed request after approval",
         {review("a", "APPROVED"), review("a", "REQUEST_CHANGES", false, true)}, 1, false},
        {"pending and review request change nothing",
         {review("a", "APPROVED"), review("a", "PENDING"), review("a", "REQUEST_REVIEW")}, 1, false},
        {"two reviewers", {review("a", "APPROVED"), review("b", "APPROVED"), review("c", "REQUEST_CHANGES")}, 2, true},
        {"login compared exactly", {review("Autor", "APPROVED")}, 1, false},
        {"lower-case state is no decision", {review("a", "approved")}, 0, false},
    };
    for (const auto& c : cases) {
        // The author login passed here gives the self-approval case zero approvals and the
        // capitalised login one.
        ReviewTally tally = count_reviews(c.reviews, "autor");
        EXPECT_EQ(tally.approvals, c.approvals) << c.what;
        EXPECT_EQ(tally.changes_requested, c.changes) << c.what;
    }
}

// Only the boolean false of a style's flag forbids that style. A missing flag, null, a string or a
// non-object settings value all allow it. The empty style and manually-merged are refused even
// with no settings at all.
TEST(GiteaReaders, MergeStyleAllowed) {
    EXPECT_FALSE(merge_style_allowed(j("{}"), ""));
    EXPECT_FALSE(merge_style_allowed(j("{}"), "manually-merged"));
    EXPECT_TRUE(merge_style_allowed(j("{}"), "fast-forward-only"));
    EXPECT_TRUE(merge_style_allowed(j(R"({"allow_rebase": null})"), "rebase"));
    EXPECT_TRUE(merge_style_allowed(j(R"({"allow_rebase": "false"})"), "rebase"));
    EXPECT_FALSE(merge_style_allowed(j(R"({"allow_rebase_explicit": false})"), "rebase-merge"));
    EXPECT_TRUE(merge_style_allowed(j("[]"), "squash"));
}

// The workflow is the path's file name before the first @. After the @, a refs/tags or refs/heads
// name wins over head_branch; any other ref gives way to a non-empty head_branch and is otherwise
// kept whole. With no @, the head branch is used. An empty started_at falls back on created_at,
// and a non-string path leaves all three fields empty.
TEST(GiteaReaders, WorkflowRunFromPathAndHeadBranch) {
    struct Case {
        const char* run;
        const char* workflow;
        const char* version;
        const char* started;
    };
    const Case cases[] = {
        {R"({"path": ".gitea/workflows/deploy.yml@refs/tags/1.2.0", "started_at": "s"})", "deploy.yml", "1.2.0", "s"},
        {R"({"path": "deploy.yml@refs/heads/main", "head_branch": "otra"})", "deploy.yml", "main", ""},
        {R"({"path": "a/b.yml@0123abcd", "head_branch": "main"})", "b.yml", "main", ""},
        {R"({"path": "a/b.yml@0123abcd", "head_branch": ""})", "b.yml", "0123abcd", ""},
        {R"({"path": "a/b.yml", "head_branch": "main", "created_at": "c"})", "b.yml", "main", "c"},
        {R"({"path": "b.yml@x@y", "started_at": "", "created_at": "c"})", "b.yml", "x@y", "c"},
        {R"({"path": 5})", "", "", ""},
    };
    for (const auto& c : cases) {
        WorkflowRun run = read_workflow_run(j(c.run));
        EXPECT_EQ(run.workflow, c.workflow) << c.run;
        EXPECT_EQ(run.version, c.version) << c.run;
        EXPECT_EQ(run.started, c.started) << c.run;
    }
    // A fractional id is not an integer, so it reads as 0.
    EXPECT_EQ(read_workflow_run(j(R"({"id": 4.5})")).id, 0);
    WorkflowRun run = read_workflow_run(j(R"({"id": 12, "display_title": "Despliegue", "status": "completed",
        "conclusion": "success", "html_url": "u", "path": "d.yml@refs/tags/v1", "started_at": "s"})"));
    // The output renames display_title to title and html_url to url, and it leaves the creation
    // time out.
    EXPECT_EQ(json_dump(workflow_run_to_json(run)),
              R"({"id":12,"title":"Despliegue","workflow":"d.yml","version":"v1","status":"completed",)"
              R"("conclusion":"success","url":"u","started":"s"})");
}

// The creation time is kept apart from the started time that falls back on it.
TEST(GiteaReaders, WorkflowRunKeepsItsCreationTime) {
    // created keeps its own value even when started has one. A non-string created_at reads as
    // empty.
    WorkflowRun run = read_workflow_run(j(R"({"started_at": "s", "created_at": "c"})"));
    EXPECT_EQ(run.started, "s");
    EXPECT_EQ(run.created, "c");
    EXPECT_EQ(read_workflow_run(j(R"({"started_at": "s", "created_at": 3})")).created, "");
}

TEST(GiteaReaders, JobsAndSearchHits) {
    // The bare 7 among the steps becomes an all-empty step in the output, so step positions match
    // the server's list.
    WorkflowJob job = read_workflow_job(j(R"({"id": 3, "name": "build", "status": "completed",
        "conclusion": "failure", "started_at": "a", "completed_at": "b",
        "steps": [{"name": "checkout", "status": "completed", "conclusion": "success",
                   "started_at": "a", "completed_at": "b"}, 7]})"));
    EXPECT_EQ(json_dump(workflow_job_to_json(job)),
              R"({"id":3,"name":"build","status":"completed","conclusion":"failure","started":"a","completed":"b",)"
              R"("steps":[{"name":"checkout","status":"completed","conclusion":"success","started":"a","completed":"b"},)"
              R"({"name":"","status":"","conclusion":"","started":"","completed":""}]})");
    // Steps given as an object rather than an array give no steps.
    EXPECT_TRUE(read_workflow_job(j(R"({"steps": {}})")).steps.empty());

    // The repository output uses camelCase keys, and a null description reads as empty.
    RemoteRepo repo = read_remote_repo(j(R"({"full_name": "e/w", "name": "w", "owner": {"login": "e"},
        "clone_url": "http://x/e/w.git", "description": null})"));
    EXPECT_EQ(json_dump(remote_repo_to_json(repo)),
              R"({"fullName":"e/w","name":"w","owner":"e","cloneUrl":"http://x/e/w.git","description":""})");
    // The owner is read only from an object's login, so a plain string owner gives an empty one,
    // unlike the search hits above.
    EXPECT_EQ(read_remote_repo(j(R"({"owner": "e"})")).owner, "");
}

}  // namespace
}  // namespace nimbrel
