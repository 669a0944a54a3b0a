/*
 * Tests for version tags: the JSON form of operation results, reading numbers out of tag text,
 * ordering tags newest first, proposing the next patch, minor and major tag, reading tag names
 * from a JSON array, and publishing an annotated tag to the server through the OpsWorld fixture.
 * The publish cases include names refused before any fetch and a failed push that must leave no
 * local tag.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "git/versions.h"
#include "ops_world.h"

namespace nimbrel::test {
namespace {

using Publish = OpsWorld;

// The keys always come out in the order ok, message, conflicts, and conflicts is an empty array
// even for a plain success or refusal.
TEST(OpResultJson, KeysInOrderWithConflictsAlwaysPresent) {
    EXPECT_EQ(op_result(OpResult::success("Hecho.")), R"({"ok":true,"message":"Hecho.","conflicts":[]})");
    EXPECT_EQ(op_result(OpResult::refusal("No.")), R"({"ok":false,"message":"No.","conflicts":[]})");
    // Quotes inside conflict paths are escaped in the JSON text, and conflict_error supplies its
    // own fixed message.
    EXPECT_EQ(op_result(conflict_error({"a \"b\".txt", "c/d"})),
              R"({"ok":false,"message":"Hay cambios que chocan con los del servidor. Tus cambios siguen a salvo en tu equipo.",)"
              R"("conflicts":["a \"b\".txt","c/d"]})");
}

// Each run of digits becomes one number, whatever sits between the runs, so "V2.0-rc1" gives 2, 0,
// 1. Text without digits gives an empty list, and a run past the 64-bit maximum becomes 0, as the
// last case shows.
TEST(VersionNumbers, Table) {
    const std::pair<std::string, std::vector<std::uint64_t>> cases[] = {
        {"v1.2.3", {1, 2, 3}},
        {"release-4.1.7.2", {4, 1, 7, 2}},
        {"V2.0-rc1", {2, 0, 1}},
        {"vvV7", {7}},
        {"latest", {}},
        {"", {}},
        {"1.18446744073709551615", {1, 18446744073709551615u}},
        {"1.18446744073709551616.2", {1, 0, 2}},
    };
    for (const auto& [text, numbers] : cases) EXPECT_EQ(version_numbers(text), numbers) << text;
}

// Numbers compare one by one, so 1.10 is newer than 1.9. A tag with no numbers sorts last, a
// longer list wins when the shorter one is its prefix, and an overflowing run counts as 0, so
// "v99999999999999999999" sorts after "v1".
TEST(VersionOrder, NewestFirst) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"v1.9.0", "v1.10.0", "v1.2"}, {"v1.10.0", "v1.9.0", "v1.2"}},
        {{"latest", "v0.1"}, {"v0.1", "latest"}},
        {{"1.2.0", "v1.2.0"}, {"v1.2.0", "1.2.0"}},
        {{"v1.2", "v1.2.0"}, {"v1.2.0", "v1.2"}},
        {{"v99999999999999999999", "v1"}, {"v1", "v99999999999999999999"}},
        {{"b", "a", "b"}, {"b", "b", "a"}},
    };
    for (auto [tags, sorted] : cases) {
        // stable_sort keeps the two equal "b" tags in their listing order, so the expected order
        // depends only on version_newer.
        std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return version_newer(a, b); });
        EXPECT_EQ(tags, sorted);
    }
    // The order is strict: a tag is never newer than itself.
    EXPECT_FALSE(version_newer("v1", "v1"));
}

// The newest tag, chosen by the same order, has its first three numbers bumped. A "v" or "V"
// prefix becomes "v", other prefixes such as "release-" are dropped, and an empty list starts from
// v0.0.1. A number at the 64-bit maximum stays there: the patch is unchanged, minor goes from 1 to
// 2 with patch 0, and major keeps its value with the rest at 0.
TEST(VersionProposalTable, NextNumbers) {
    struct Case {
        std::vector<std::string> tags;
        std::string json;
    };
    const Case cases[] = {
        {{}, R"({"latest":null,"patch":"v0.0.1","minor":"v0.1.0","major":"v1.0.0"})"},
        {{"latest", "v0.1"}, R"({"latest":"v0.1","patch":"v0.1.1","minor":"v0.2.0","major":"v1.0.0"})"},
        {{"2.5"}, R"({"latest":"2.5","patch":"2.5.1","minor":"2.6.0","major":"3.0.0"})"},
        {{"V3"}, R"({"latest":"V3","patch":"v3.0.1","minor":"v3.1.0","major":"v4.0.0"})"},
        {{"release-4.1.7.2"}, R"({"latest":"release-4.1.7.2","patch":"4.1.8","minor":"4.2.0","major":"5.0.0"})"},
        {{"v1.99999999999999999999.3"}, R"({"latest":"v1.99999999999999999999.3","patch":"v1.0.4","minor":"v1.1.0","major":"v2.0.0"})"},
        // The largest number never wraps around to 0.
        {{"v18446744073709551615.1.18446744073709551615"},
         R"({"latest":"v18446744073709551615.1.18446744073709551615","patch":"v18446744073709551615.1.18446744073709551615",)"
         R"("minor":"v18446744073709551615.2.0","major":"v18446744073709551615.0.0"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_dump(to_json(propose_versions(c.tags))), c.json);
}

TEST(ReadTagName, SkipsElementsWithoutANonEmptyName) {
    const Json tags = Json::parse(R"([{"name":"v1"},{"name":""},{"id":3},"v9",{"name":7},{"name":"v2"}])");
    // Each call moves the index past every element it reads or skips. The loop ends when
    // read_tag_name returns empty at the end of the array, after skipping the empty name, the
    // object without a name, the bare string and the number.
    std::size_t i = 0;
    std::vector<std::string> names;
    while (auto name = read_tag_name(tags, i)) names.push_back(*name);
    EXPECT_EQ(names, (std::vector<std::string>{"v1", "v2"}));
    std::size_t j = 0;
    // A JSON value that is not an array yields no name.
    EXPECT_FALSE(read_tag_name(Json::object(), j));
}

// The name is trimmed before use, and a blank message becomes "Versión " followed by the name. The
// tag is annotated and points at the project's head commit.
TEST_F(Publish, TagsHeadWithTrimmedNameAndDefaultMessage) {
    expect_ok(git_publish_version(id(), folder(), " v1.4.0 ", "  "), "Versión v1.4.0 publicada.");
    EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"cat-file", "-t", "v1.4.0"})), "tag");
    EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"tag", "-l", "--format=%(contents:subject)", "v1.4.0"})),
              "Versión v1.4.0");
    EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"rev-parse", "v1.4.0^{commit}"})), head());
    // A given message is trimmed of its surrounding spaces and newline.
    expect_ok(git_publish_version(id(), folder(), "v1.5.0", " Notas \n"), "Versión v1.5.0 publicada.");
    EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"tag", "-l", "--format=%(contents)", "v1.5.0"})), "Notas");
}

TEST_F(Publish, InvalidNamesAreRefusedBeforeAnythingIsFetched) {
    std::vector<std::string> seen;
    // The observer records the first argument of each git command run, which is the subcommand.
    set_git_observer([&](const std::string&, const std::vector<std::string>& args) { seen.push_back(args.at(0)); });
    for (const std::string name : {"", "   ", "con espacio", "a..b", "-d", "--delete"}) {
        SCOPED_TRACE(name);
        expect_error(git_publish_version(id(), folder(), name, ""), "Ese nombre de versión no es válido.");
    }
    set_git_observer(nullptr);
    // Only name checks ran, so no fetch, tag or push was tried for any invalid name.
    for (const auto& cmd : seen) EXPECT_EQ(cmd, "check-ref-format");
}

TEST_F(Publish, ExistingVersionOnTheServerIsRefused) {
    // The tag exists only on the server, so the refusal has to come from what the server holds.
    world.server_git({"tag", "-a", "v2.0.0", "-m", "otra"});
    world.server_git({"push", "--quiet", "origin", "v2.0.0"});
    expect_error(git_publish_version(id(), folder(), "v2.0.0", ""), "La versión v2.0.0 ya existe.");
}

TEST_F(Publish, FailedPushLeavesNoLocalTag) {
    // Pointing origin at a path with no repository makes the push fail.
    world.git_out({"remote", "set-url", "origin", (world.root() / "no-existe.git").string()});
    auto r = git_publish_version(id(), folder(), "v3.0.0", "");
    ASSERT_FALSE(r.ok());
    // After the failure, no tag by that name may remain in the local repository.
    EXPECT_FALSE(world.git({"rev-parse", "--verify", "--quiet", "refs/tags/v3.0.0"}).ok());
}

}  // namespace
}  // namespace nimbrel::test
