/*
 * conflict_preview runs the git preview as a locked job and answers it as JSON without recording
 * an event. resolve_conflicts records a "conflicto_resuelto" event with the counted sides and
 * answers the resolution's OpResult through answer_outcome.
 */
#include "commands/bodies.h"
#include "commands/jobs.h"
#include "commands/opening.h"
#include "git/conflicts.h"

namespace nimbrel::cmd {

Task<Answer> conflict_preview(std::shared_ptr<AppState> state, Args args) {
    auto opened = open_project_session(*state, args);
    if (!opened) co_return opened.failure();
    auto op = [](const GitIdentity& identity, const std::string& folder) {
        return git_conflict_preview(identity, folder);
    };
    auto preview = co_await run_locked_job(state, std::move(opened->session), std::move(opened->project),
                                           "conflict_preview", std::move(op));
    if (!preview) co_return preview.failure();
    co_return answer_json(to_json(*preview));
}

Task<Answer> resolve_conflicts(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto choices = args.text_object("choices");
    if (!choices) co_return choices.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();

    // Each side counts the choices that name it exactly.
    std::uint64_t mine = 0;
    std::uint64_t theirs = 0;
    // Matching is exact, so {"a":"mine","b":"theirs","c":"Mine"} gives mine 1 and theirs 1; the
    // unmatched value counts on neither side.
    for (const auto& [path, side] : *choices) {
        if (side == "mine") ++mine;
        if (side == "theirs") ++theirs;
    }
    // The event is opened before the session check so a missing session is still recorded; a bad
    // argument or unknown project above returns with no event.
    ActivityEvent event = event_with_detail(new_project_event(*state, "conflicto_resuelto", *id),
                                            Json{{"mios", mine}, {"suyos", theirs}});
    auto session = require_session(*state);
    if (!session) co_return answer_outcome(*state, std::move(event), session.failure(), "al resolver");
    auto op = [choices = std::move(choices).value()](const GitIdentity& identity, const std::string& folder) {
        return git_resolve_conflicts(identity, folder, choices);
    };
    // The default ServerNeed::Optional applies here, so the job never answers early because of an
    // earlier silent fetch.
    Result<OpResult> outcome = co_await run_locked_job(state, std::move(session).value(),
                                                       std::move(project).value(), "resolve_conflicts", std::move(op));
    co_return answer_outcome(*state, std::move(event), outcome, "al resolver");
}

}  // namespace nimbrel::cmd
