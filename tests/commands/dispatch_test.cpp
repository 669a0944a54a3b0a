// The command contract: the table, argument reading and the one answer per call.
#include <gtest/gtest.h>

#include "commands/command.h"
#include "commands/dispatch.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

// Both the names and their order are pinned, so adding, renaming or reordering a command means
// updating this list.
TEST(CommandTable, HoldsTheFortyTwoNamesInOrder) {
    const std::vector<std::string> expected = {
        "login", "logout", "get_session", "app_info", "quit_app", "get_settings", "set_settings", "list_projects",
        "refresh_now", "list_remote_repos", "pick_folder", "add_project", "remove_project", "open_folder",
        "save_and_push", "update_project", "list_actions", "list_versions", "list_runs", "run_jobs", "job_log",
        "run_action", "list_branches", "create_branch", "delete_branch", "switch_branch", "bring_base",
        "conflict_preview", "resolve_conflicts", "review_options", "request_review", "merge_review",
        "merge_request", "list_review_requests", "pending_count", "review_detail", "submit_review",
        "version_proposal", "publish_version", "install_cli", "update_check", "update_install"};
    EXPECT_EQ(command_names(), expected);
}

TEST(CommandArgs, ReadsEachTypeOrNamesTheFault) {
    // Args takes a command name and raw JSON text. This single object holds one key for each shape
    // the readers accept or refuse.
    Args args("prueba", std::string_view(R"({"t":"hola","n":7,"neg":-1,"frac":2.5,"big":5000000000,"s":"5",
        "b":true,"nul":null,"obj":{"a.txt":"mine"},"badobj":{"a":3},"list":["x","y"],"badlist":["x",1]})"));
    EXPECT_EQ(args.text("t").value(), "hola");
    // u32 and u64 read non-negative integers within their range. 5000000000 fits u64 but is
    // refused by u32 below.
    EXPECT_EQ(args.u32("n").value(), 7u);
    EXPECT_EQ(args.u64("big").value(), 5000000000u);
    EXPECT_TRUE(args.boolean("b").value());
    // A null value and an absent key both read as no value. A string under the key is an error, as
    // the cases show.
    EXPECT_EQ(args.optional_bool("nul").value(), std::nullopt);
    EXPECT_EQ(args.optional_bool("absent").value(), std::nullopt);
    EXPECT_EQ(args.optional_bool("b").value(), std::optional<bool>(true));
    EXPECT_EQ(args.text_object("obj").value(), (std::map<std::string, std::string>{{"a.txt", "mine"}}));
    EXPECT_EQ(args.text_list("list").value(), (std::vector<std::string>{"x", "y"}));

    struct Case {
        Result<bool> outcome;
        std::string text;
    };
    // Turns any Result into Result<bool>, keeping its failure text, so results of different value
    // types share one array.
    auto as_status = [](auto r) -> Result<bool> {
        if (r) return true;
        return r.failure();
    };
    // Every message names the key and the command, then the reason: a missing key, a wrong type
    // with the value that was found, or a value out of range.
    const std::string p = "invalid args `";
    const Case cases[] = {
        {as_status(args.text("falta")), p + "falta` for command `prueba`: command prueba missing required key falta"},
        {as_status(args.text("n")), p + "n` for command `prueba`: invalid type: integer `7`, expected a string"},
        {as_status(args.u32("neg")), p + "neg` for command `prueba`: invalid value: integer `-1`, expected u32"},
        {as_status(args.u32("frac")), p + "frac` for command `prueba`: invalid type: floating point `2.5`, expected u32"},
        {as_status(args.u32("big")), p + "big` for command `prueba`: invalid value: integer `5000000000`, expected u32"},
        {as_status(args.u64("s")), p + "s` for command `prueba`: invalid type: string \"5\", expected u64"},
        {as_status(args.boolean("nul")), p + "nul` for command `prueba`: invalid type: null, expected a boolean"},
        {as_status(args.optional_bool("t")), p + "t` for command `prueba`: invalid type: string \"hola\", expected a boolean"},
        {as_status(args.text_object("badobj")), p + "badobj` for command `prueba`: invalid type: integer `3`, expected a string"},
        {as_status(args.text_object("list")), p + "list` for command `prueba`: invalid type: sequence, expected a map"},
        {as_status(args.text_list("badlist")), p + "badlist` for command `prueba`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome.ok()) << c.text;
        EXPECT_EQ(c.outcome.error(), c.text);
    }
    // Arguments that are not an object read as an object without keys.
    EXPECT_EQ(Args("x", std::string_view("[1]")).text("id").error(),
              "invalid args `id` for command `x`: command x missing required key id");
}

TEST(CommandDispatch, UnknownNamesAreNotTakenAndArgumentsAreReadFirst) {
    CommandWorldOptions options;
    options.with_project = false;
    options.signed_in = false;
    CommandWorld world(options);

    int replies = 0;
    // Names match exactly, so a different case or a near spelling is not a command.
    // dispatch_command then returns false and never calls the reply callback.
    EXPECT_FALSE(dispatch_command(world.state(), "Login", "{}", [&](CommandAnswer) { ++replies; }));
    EXPECT_FALSE(dispatch_command(world.state(), "list_project", "{}", [&](CommandAnswer) { ++replies; }));
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(command_not_found_text("Login"), "Command Login not found");

    // Extra keys are ignored.
    auto listed = world.call("list_projects", Json{{"sobra", 1}});
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.body, "[]");

    // The missing id is reported before open_folder does any work.
    auto missing = world.call("open_folder", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body,
              "invalid args `id` for command `open_folder`: command open_folder missing required key id");
    // refreshMinutes must be a non-negative integer. A negative, fractional or string value fails
    // at argument reading, and each reason text differs.
    for (const Json& bad : {Json(-1), Json(2.5), Json("2")}) {
        auto refused = world.call("set_settings", Json{{"refreshMinutes", bad}});
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.body.starts_with("invalid args `refreshMinutes` for command `set_settings`: ")) << refused.body;
    }
    // A task command's argument failure comes from its task, before any work:
    // nothing is recorded.
    auto save = world.call("save_and_push", Json{{"id", "equipo/web"}});
    EXPECT_FALSE(save.ok);
    EXPECT_EQ(save.body, "invalid args `message` for command `save_and_push`: command save_and_push missing "
                         "required key message");
    EXPECT_TRUE(world.event_kinds().empty());
}

}  // namespace
}  // namespace nimbrel::test
