/*
 * Lists a project's version tags, proposes next versions from them and publishes a new one.
 * Listing and proposing share project_tags, which reads the tags from the server on a blocking
 * worker. Publishing checks the cached status and the session first, then runs the git publish
 * under run_locked_job.
 */
#include "commands/bodies.h"
#include "commands/jobs.h"
#include "commands/opening.h"
#include "git/versions.h"
#include "lib/gitea_session.h"

namespace nimbrel::cmd {

namespace {

// The project's version tags on the server, newest first.
Task<Result<std::vector<std::string>>> project_tags(std::shared_ptr<AppState> state, const std::string& id) {
    auto opened = open_project_client(*state, id);
    if (!opened) co_return opened.failure();
    auto request = [&] { return list_tags(opened->client, opened->project.owner, opened->project.repo); };
    // The tag request runs on a blocking worker and is awaited before `opened` goes out of scope.
    co_return co_await run_blocking(request);
}

// What publishing needs before git runs. The refusals read only the cached
// status, so they never wait for running git work.
struct PublishGround {
    Project project;
    Session session;
};

// The checks run in this order: project, cached status, default branch, green light, then session.
// A project away from its default branch fails before the session is checked.
Result<PublishGround> publish_ground(AppState& state, const std::string& id) {
    auto project = find_project(state, id);
    if (!project) return project.failure();
    auto status = cached_status(state, id);
    if (!status) return status.failure();
    if (!status->on_default) return fail("Las versiones se publican desde la versión principal.");
    if (status->light != StatusLight::Verde)
        return fail("El proyecto tiene que estar al día (en verde) para publicar una versión.");
    auto session = require_session(state);
    if (!session) return session.failure();
    return PublishGround{std::move(project).value(), std::move(session).value()};
}

}  // namespace

Task<Answer> list_versions(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto tags = co_await project_tags(state, *id);
    if (!tags) co_return tags.failure();
    co_return answer_json(Json(*tags));
}

Task<Answer> version_proposal(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto tags = co_await project_tags(state, *id);
    if (!tags) co_return tags.failure();
    // Proposals are computed locally from the fetched tags; the server is asked only for the tag
    // list.
    co_return answer_json(to_json(propose_versions(*tags)));
}

Task<Answer> publish_version(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto version = args.text("version");
    if (!version) co_return version.failure();
    auto notes = args.text("notes");
    if (!notes) co_return notes.failure();
    // Every valid call records exactly one event, whatever stops it.
    ActivityEvent event = event_with_detail(
        event_with_message(new_project_event(*state, "version_publicada", *id), *notes), Json{{"version", *version}});
    auto ground = publish_ground(*state, *id);
    // Refusals from publish_ground take the same answer_outcome path as git failures.
    if (!ground) co_return answer_outcome(*state, std::move(event), ground.failure(), "");
    // Version and notes are copied into the operation, so it does not depend on this frame's
    // arguments.
    auto op = [version = *version, notes = *notes](const GitIdentity& identity, const std::string& folder) {
        return git_publish_version(identity, folder, version, notes);
    };
    // The session and project are moved in, and `ground` is not read again.
    Result<OpResult> outcome = co_await run_locked_job(state, std::move(ground->session), std::move(ground->project),
                                                       "publish_version", std::move(op));
    co_return answer_outcome(*state, std::move(event), outcome, "");
}

}  // namespace nimbrel::cmd
