/*
 * Runs the two git commands that move a project's work to and from the server. Each goes through
 * run_project_operation with its own job name, event and failure wording.
 */
#include "commands/bodies.h"
#include "commands/jobs.h"
#include "git/operations.h"

namespace nimbrel::cmd {

Task<Answer> save_and_push(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto message = args.text("message");
    if (!message) co_return message.failure();
    // The message goes to git as typed: trimming and the fallback are the operation's.
    ActivityEvent event = event_with_message(new_project_event(*state, "subir", *id), *message);
    // The lambda keeps its own copy of the message, so it does not depend on `args` while the
    // operation runs.
    auto op = [message = *message](const GitIdentity& identity, const std::string& folder) {
        return git_save_and_push(identity, folder, message);
    };
    co_return co_await run_project_operation(state, std::move(event), *id, "save_and_push", "al subir", std::move(op));
}

Task<Answer> update_project(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    ActivityEvent event = new_project_event(*state, "descargar", *id);
    auto op = [](const GitIdentity& identity, const std::string& folder) { return git_update(identity, folder); };
    co_return co_await run_project_operation(state, std::move(event), *id, "update_project", "al descargar",
                                             std::move(op));
}

}  // namespace nimbrel::cmd
