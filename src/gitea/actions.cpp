/*
 * Reads the server's workflow runs into WorkflowRun values and starts a workflow by dispatch.
 * read_workflow_run splits the run's "path" at its first '@' into the workflow file path and a
 * ref, then derives the shown version from that ref or from head_branch; fetch_runs maps each item
 * of "workflow_runs" through it. dispatch_workflow posts the same input object up to twice, each
 * time with a different ref.
 */
#include "gitea/actions.h"

#include "util/text.h"

namespace nimbrel {

Json workflow_run_to_json(const WorkflowRun& run) {
    return Json{{"id", run.id},           {"title", run.title},   {"workflow", run.workflow},
                {"version", run.version}, {"status", run.status}, {"conclusion", run.conclusion},
                {"url", run.url},         {"started", run.started}};
}

WorkflowRun read_workflow_run(const Json& value) {
    WorkflowRun run;
    run.id = json_i64(value, "id");
    // With path "dir/release.yml@refs/tags/v2", workflow_path is "dir/release.yml" and reference
    // "refs/tags/v2"; with no '@' the reference stays empty.
    std::string path = json_str(value, "path");
    std::string workflow_path = path;
    std::string reference;
    if (auto at = path.find('@'); at != std::string::npos) {
        workflow_path = path.substr(0, at);
        reference = path.substr(at + 1);
    }
    auto slash = workflow_path.rfind('/');
    run.workflow = slash == std::string::npos ? workflow_path : workflow_path.substr(slash + 1);
    std::string head_branch = json_str(value, "head_branch");
    // A tag or branch ref wins over head_branch, and head_branch over any other reference;
    // "refs/tags/v2" gives "v2", since 10 and 11 are the lengths of the two prefixes. With no '@'
    // and no head_branch the version is empty.
    if (starts_with(reference, "refs/tags/"))
        run.version = reference.substr(10);
    else if (starts_with(reference, "refs/heads/"))
        run.version = reference.substr(11);
    else if (!head_branch.empty())
        run.version = head_branch;
    else
        run.version = reference;
    run.title = json_str(value, "display_title");
    run.status = json_str(value, "status");
    run.conclusion = json_str(value, "conclusion");
    run.url = json_str(value, "html_url");
    run.created = json_time(value, "created_at");
    run.started = json_time(value, "started_at");
    // The fallback can itself be empty when created_at is absent or not after the epoch.
    if (run.started.empty()) run.started = run.created;
    return run;
}

Result<std::vector<WorkflowRun>> fetch_runs(const GiteaClient& client, const std::string& owner,
                                            const std::string& repo) {
    auto reply = get_json(client, repo_path(owner, repo) + "/actions/runs?limit=10");
    if (!reply) return reply.failure();
    std::vector<WorkflowRun> result;
    for (const auto& element : json_items(*reply, "workflow_runs")) result.push_back(read_workflow_run(element));
    return result;
}

Status dispatch_workflow(const GiteaClient& client, const std::string& owner, const std::string& repo,
                         const std::string& workflow_file, const std::string& version,
                         const InputFields& inputs) {
    const std::string path =
        repo_path(owner, repo) + "/actions/workflows/" + url_encode_segment(workflow_file) + "/dispatches";
    // A name given twice keeps its last value; with no inputs an empty object is still sent rather
    // than null.
    Json input_object = Json::object();
    for (const auto& [name, value] : inputs) input_object[name] = value;
    // For version "v2", the first attempt sends "refs/tags/v2" and the second sends "v2".
    const std::string candidates[] = {"refs/tags/" + version, version};
    for (std::size_t i = 0; i < 2; ++i) {
        HttpRequest request = gitea_request(client, "POST", path);
        request.body = json_dump(Json{{"ref", candidates[i]}, {"inputs", input_object}});
        request.content_type = "application/json";
        auto reply = gitea_send(client, request);
        if (!reply) return reply.failure();
        long status = reply->status;
        if (status >= 200 && status <= 299) return {};
        // Only the first attempt may move on: a failed tag ref other than 401 or 403 retries with
        // the plain name, while 401 or 403 are reported at once. A second failure is reported with
        // its own status, and a transport failure ends either attempt.
        if (i == 0 && status != 401 && status != 403) continue;
        return fail(reply_failure_text(status, reply->body));
    }
    return {};
}

}  // namespace nimbrel
