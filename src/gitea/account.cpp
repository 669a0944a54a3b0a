/*
 * Sign-in and read-only Gitea REST calls built on the shared client helpers: a password-based
 * token request, the signed-in profile, repository search, and a run's jobs and a job's log.
 * Replies are read member by member through json_str, json_i64 and json_time, so a missing or
 * mistyped member becomes empty or zero rather than a failure. The *_to_json functions write the
 * read structs back out under the short keys the rest of the program uses. Every request passes
 * through gitea_send, which refuses a URL with an empty, "." or ".." path segment before anything
 * is sent.
 */
#include "gitea/account.h"

#include "util/text.h"

namespace nimbrel {
namespace {

// Used only by workflow_job_to_json, once per step.
Json step_to_json(const WorkflowStep& step) {
    return Json{{"name", step.name},
                {"status", step.status},
                {"conclusion", step.conclusion},
                {"started", step.started},
                {"completed", step.completed}};
}

}  // namespace

Result<std::string> create_access_token(const GiteaClient& client, const std::string& username,
                                        const std::string& password, const std::string& token_name) {
    // No account has such a name; the request would go to another address.
    if (!is_path_segment(username)) return fail("Usuario o contraseña incorrectos.");
    // Built by hand rather than through gitea_request so the client's token header is never
    // attached; the URL still begins with base_url + "/api/v1", so gitea_send's path check accepts
    // it.
    HttpRequest request;
    request.method = "POST";
    request.url = client.base_url + "/api/v1/users/" + url_encode_segment(username) + "/tokens";
    request.timeout = client.timeout;
    request.headers.emplace_back("Authorization", "Basic " + base64_encode(username + ":" + password));
    request.body = json_dump(Json{
        {"name", token_name},
        {"scopes", Json::array({"write:repository", "write:issue", "read:user", "read:organization"})}});
    request.content_type = "application/json";
    auto reply = gitea_send(client, request);
    if (!reply) return reply.failure();
    const HttpResponse& response = reply.value();
    // A 401 is split by its body text, lower-cased first so the match ignores case; a body
    // mentioning "OTP", for example, gives the two-step message, and any other 401 gives the
    // wrong-password message.
    if (response.status == 401) {
        std::string lowered = to_lower(utf8_lossy(response.body));
        // A security key enrolled on the account refuses passwords just like
        // a one-time code does.
        if (contains(lowered, "otp") || contains(lowered, "two-factor") || contains(lowered, "2fa") ||
            contains(lowered, "webauthn"))
            return fail("Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite.");
        return fail("Usuario o contraseña incorrectos.");
    }
    // Other non-2xx statuses go through reply_failure_text, which for codes other than 401, 403
    // and 404 quotes the server's JSON "message" or its body.
    if (response.status < 200 || response.status > 299)
        return fail(reply_failure_text(response.status, response.body));
    auto parsed = json_parse(response.body);
    if (!parsed)
        return fail(not_json_failure());
    // A missing or non-string "sha1" is a failure; an empty string passes through as a successful
    // result.
    Json sha1 = json_member(*parsed, "sha1");
    if (!sha1.is_string()) return fail("El servidor no devolvió el acceso.");
    return sha1.get<std::string>();
}

Result<UserProfile> get_profile(const GiteaClient& client) {
    // get_json has already turned non-2xx and non-JSON replies into failures; absent profile
    // fields come back as empty strings.
    auto reply = get_json(client, "/user");
    if (!reply) return reply.failure();
    return UserProfile{json_str(*reply, "login"), json_str(*reply, "full_name"), json_str(*reply, "email")};
}

Json remote_repo_to_json(const RemoteRepo& repo) {
    return Json{{"fullName", repo.fullName},
                {"name", repo.name},
                {"owner", repo.owner},
                {"cloneUrl", repo.cloneUrl},
                {"description", repo.description}};
}

RemoteRepo read_remote_repo(const Json& value) {
    // The owner's login is read from the nested "owner" object; when that is absent json_member
    // gives null and json_str of null gives an empty owner.
    return RemoteRepo{json_str(value, "full_name"), json_str(value, "name"),
                      json_str(json_member(value, "owner"), "login"), json_str(value, "clone_url"),
                      json_str(value, "description")};
}

Result<std::vector<RemoteRepo>> search_repos(const GiteaClient& client, const std::string& query) {
    // Only the first page of 50 is asked for, so further matches are never returned.
    auto reply =
        get_json(client, "/repos/search", {{"q", trim(query)}, {"limit", "50"}, {"sort", "alpha"}, {"order", "asc"}});
    if (!reply) return reply.failure();
    std::vector<RemoteRepo> repos;
    Json data = json_member(*reply, "data");
    // A reply without a "data" array yields an empty list, not a failure.
    if (data.is_array())
        for (const auto& element : data) repos.push_back(read_remote_repo(element));
    return repos;
}

Json workflow_job_to_json(const WorkflowJob& job) {
    Json steps = Json::array();
    for (const auto& step : job.steps) steps.push_back(step_to_json(step));
    return Json{{"id", job.id},
                {"name", job.name},
                {"status", job.status},
                {"conclusion", job.conclusion},
                {"started", job.started},
                {"completed", job.completed},
                {"steps", std::move(steps)}};
}

WorkflowJob read_workflow_job(const Json& value) {
    WorkflowJob job;
    // json_i64 gives 0 for an id that is missing, not an integer, or above the int64 range.
    job.id = json_i64(value, "id");
    job.name = json_str(value, "name");
    job.status = json_str(value, "status");
    job.conclusion = json_str(value, "conclusion");
    // json_time empties a time that parses to the Unix epoch or earlier, which is how an unstarted
    // or unfinished job reads.
    job.started = json_time(value, "started_at");
    job.completed = json_time(value, "completed_at");
    // A job without a "steps" array keeps an empty step list.
    Json steps = json_member(value, "steps");
    if (steps.is_array())
        for (const auto& step : steps)
            job.steps.push_back(WorkflowStep{json_str(step, "name"), json_str(step, "status"),
                                             json_str(step, "conclusion"), json_time(step, "started_at"),
                                             json_time(step, "completed_at")});
    return job;
}

Result<std::vector<WorkflowJob>> fetch_jobs(const GiteaClient& client, const std::string& owner,
                                            const std::string& repo, std::uint64_t run) {
    auto reply = get_json(client, repo_path(owner, repo) + "/actions/runs/" + std::to_string(run) + "/jobs?limit=50");
    if (!reply) return reply.failure();
    std::vector<WorkflowJob> result;
    // json_items takes either a "jobs" array inside an object or a bare array reply; anything else
    // gives no jobs.
    for (const auto& element : json_items(*reply, "jobs")) result.push_back(read_workflow_job(element));
    return result;
}

Result<std::string> fetch_job_log(const GiteaClient& client, const std::string& owner,
                                  const std::string& repo, std::uint64_t job) {
    // get_text fails on non-2xx replies and decodes the body from the charset named in
    // Content-Type.
    return get_text(client, repo_path(owner, repo) + "/actions/jobs/" + std::to_string(job) + "/logs");
}

}  // namespace nimbrel
