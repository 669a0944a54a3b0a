#pragma once
// The body of every command of the table, by family. Each family lives in its
// own file (named beside it); the table in dispatch.cpp points at these names
// and does not change when a family's bodies are written. A body's shape
// (quick or task) is fixed by the table; see commands/command.h.
#include <memory>

#include "commands/command.h"

namespace nimbrel::cmd {

// session.cpp
Task<Answer> login(std::shared_ptr<AppState> state, Args args);
Answer logout(AppState& state, const Args& args);
Answer get_session(AppState& state, const Args& args);

// app.cpp
Answer app_info(AppState& state, const Args& args);
Answer quit_app(AppState& state, const Args& args);
Answer get_settings(AppState& state, const Args& args);
Answer set_settings(AppState& state, const Args& args);
Answer pending_count(AppState& state, const Args& args);
Task<Answer> install_cli(std::shared_ptr<AppState> state, Args args);

// projects.cpp
Answer list_projects(AppState& state, const Args& args);
Answer remove_project(AppState& state, const Args& args);
Answer open_folder(AppState& state, const Args& args);
Task<Answer> refresh_now(std::shared_ptr<AppState> state, Args args);
Task<Answer> pick_folder(std::shared_ptr<AppState> state, Args args);

// sync.cpp
Task<Answer> save_and_push(std::shared_ptr<AppState> state, Args args);
Task<Answer> update_project(std::shared_ptr<AppState> state, Args args);

// add_project.cpp
Task<Answer> list_remote_repos(std::shared_ptr<AppState> state, Args args);
Task<Answer> add_project(std::shared_ptr<AppState> state, Args args);

// working_versions.cpp
Task<Answer> list_branches(std::shared_ptr<AppState> state, Args args);
Task<Answer> create_branch(std::shared_ptr<AppState> state, Args args);
Task<Answer> delete_branch(std::shared_ptr<AppState> state, Args args);
Task<Answer> switch_branch(std::shared_ptr<AppState> state, Args args);
Task<Answer> bring_base(std::shared_ptr<AppState> state, Args args);

// actions.cpp
Task<Answer> list_actions(std::shared_ptr<AppState> state, Args args);
Task<Answer> list_runs(std::shared_ptr<AppState> state, Args args);
Task<Answer> run_jobs(std::shared_ptr<AppState> state, Args args);
Task<Answer> job_log(std::shared_ptr<AppState> state, Args args);
Task<Answer> run_action(std::shared_ptr<AppState> state, Args args);
// One line of an action's log without its leading time stamp and terminal
// control sequences, as the page shows it.
std::string clean_log_line(std::string_view line);

// conflicts.cpp
Task<Answer> conflict_preview(std::shared_ptr<AppState> state, Args args);
Task<Answer> resolve_conflicts(std::shared_ptr<AppState> state, Args args);

// reviews.cpp
Task<Answer> review_options(std::shared_ptr<AppState> state, Args args);
Task<Answer> request_review(std::shared_ptr<AppState> state, Args args);
Task<Answer> merge_review(std::shared_ptr<AppState> state, Args args);
Task<Answer> merge_request(std::shared_ptr<AppState> state, Args args);
Task<Answer> list_review_requests(std::shared_ptr<AppState> state, Args args);
Task<Answer> review_detail(std::shared_ptr<AppState> state, Args args);
Task<Answer> submit_review(std::shared_ptr<AppState> state, Args args);

// versions.cpp
Task<Answer> list_versions(std::shared_ptr<AppState> state, Args args);
Task<Answer> version_proposal(std::shared_ptr<AppState> state, Args args);
Task<Answer> publish_version(std::shared_ptr<AppState> state, Args args);

// update.cpp
Task<Answer> update_check(std::shared_ptr<AppState> state, Args args);
Task<Answer> update_install(std::shared_ptr<AppState> state, Args args);

}  // namespace nimbrel::cmd
