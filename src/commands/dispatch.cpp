/*
 * Maps a command name to its body and delivers one answer through the reply callback.
 * dispatch_command finds the row in kCommands; a quick row runs at once on the calling thread, and
 * a task row is wrapped in run_task and spawned on the runtime. Both paths parse the arguments
 * into Args, turn an escaping exception into job_failure_text, and convert the Answer into a
 * CommandAnswer.
 */
#include "commands/dispatch.h"

#include <exception>
#include <utility>

#include "commands/bodies.h"
#include "commands/jobs.h"
#include "util/runtime.h"

namespace nimbrel {

namespace {

// One row of the command table: a quick body answers on the calling thread, a
// task body runs detached on the runtime.
struct CommandRow {
    const char* name;
    QuickBody quick;
    TaskBody task;
};

// Exactly one of quick and task is non-null in every row these builders make; dispatch_command
// tests task first.
constexpr CommandRow quick(const char* name, QuickBody body) { return {name, body, nullptr}; }
constexpr CommandRow task(const char* name, TaskBody body) { return {name, nullptr, body}; }

// command_names returns names in this order; lookup scans the table linearly, and the first
// matching name wins.
constexpr CommandRow kCommands[] = {
    task("login", cmd::login),
    quick("logout", cmd::logout),
    quick("get_session", cmd::get_session),
    quick("app_info", cmd::app_info),
    quick("quit_app", cmd::quit_app),
    quick("get_settings", cmd::get_settings),
    quick("set_settings", cmd::set_settings),
    quick("list_projects", cmd::list_projects),
    task("refresh_now", cmd::refresh_now),
    task("list_remote_repos", cmd::list_remote_repos),
    task("pick_folder", cmd::pick_folder),
    task("add_project", cmd::add_project),
    quick("remove_project", cmd::remove_project),
    quick("open_folder", cmd::open_folder),
    task("save_and_push", cmd::save_and_push),
    task("update_project", cmd::update_project),
    task("list_actions", cmd::list_actions),
    task("list_versions", cmd::list_versions),
    task("list_runs", cmd::list_runs),
    task("run_jobs", cmd::run_jobs),
    task("job_log", cmd::job_log),
    task("run_action", cmd::run_action),
    task("list_branches", cmd::list_branches),
    task("create_branch", cmd::create_branch),
    task("delete_branch", cmd::delete_branch),
    task("switch_branch", cmd::switch_branch),
    task("bring_base", cmd::bring_base),
    task("conflict_preview", cmd::conflict_preview),
    task("resolve_conflicts", cmd::resolve_conflicts),
    task("review_options", cmd::review_options),
    task("request_review", cmd::request_review),
    task("merge_review", cmd::merge_review),
    task("merge_request", cmd::merge_request),
    task("list_review_requests", cmd::list_review_requests),
    quick("pending_count", cmd::pending_count),
    task("review_detail", cmd::review_detail),
    task("submit_review", cmd::submit_review),
    task("version_proposal", cmd::version_proposal),
    task("publish_version", cmd::publish_version),
    task("install_cli", cmd::install_cli),
    task("update_check", cmd::update_check),
    task("update_install", cmd::update_install),
};

const CommandRow* find_command(const std::string& name) {
    for (const auto& row : kCommands) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// Success carries the JSON text of the value, and failure carries the error text unchanged, each
// flagged by the boolean.
CommandAnswer to_command_answer(Answer answer) {
    if (answer.ok()) return {true, std::move(answer).value()};
    return {false, answer.take_error()};
}

// Name and args text are taken by value because the coroutine runs after dispatch_command returns,
// when the caller's strings may be gone; the shared state pointer keeps AppState alive until
// reply.
Task<void> run_task(TaskBody body, std::shared_ptr<AppState> state, std::string name, std::string args_json,
                    CommandReply reply) {
    // The placeholder failure is always replaced, either by the body's answer or by the caught
    // exception's text.
    Answer answer = fail(std::string());
    try {
        // Building Args inside try means a throw while parsing is also answered as a job failure
        // instead of escaping the detached task.
        Args args(name, std::string_view(args_json));
        answer = co_await body(state, std::move(args));
    } catch (...) {
        answer = fail(job_failure_text(name, std::current_exception()));
    }
    reply(to_command_answer(std::move(answer)));
}

}  // namespace

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const auto& row : kCommands) names.emplace_back(row.name);
    return names;
}

bool dispatch_command(const std::shared_ptr<AppState>& state, const std::string& name, const std::string& args_json,
                      CommandReply reply) {
    const CommandRow* row = find_command(name);
    if (!row) return false;
    if (row->task) {
        // The spawned task is not awaited, so this returns true before reply runs on a runtime
        // thread.
        Runtime::instance().spawn(run_task(row->task, state, name, args_json, std::move(reply)));
        return true;
    }
    Answer answer = fail(std::string());
    try {
        // The temporary Args binds to the body's const reference and lives until the call ends.
        answer = row->quick(*state, Args(name, std::string_view(args_json)));
    } catch (...) {
        answer = fail(job_failure_text(name, std::current_exception()));
    }
    reply(to_command_answer(std::move(answer)));
    return true;
}

}  // namespace nimbrel
