#include "gitea/account.h"

#include <iconv.h>

#include <cerrno>

#include "util/text.h"

namespace nimbrel {
namespace {

// The `charset` parameter of a Content-Type value, lower-cased; empty when absent.
std::string content_charset(std::string_view content_type) {
    std::string lowered = to_lower(content_type);
    std::size_t at = 0;
    while ((at = lowered.find(';', at)) != std::string::npos) {
        ++at;
        std::size_t end = lowered.find(';', at);
        std::string parameter = trim(std::string_view(lowered).substr(at, end == std::string::npos ? end : end - at));
        if (!starts_with(parameter, "charset=")) continue;
        std::string value = trim(std::string_view(parameter).substr(8));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// A text reply decoded from the character set it names (UTF-8 when it names
// none, or one this system does not know); bytes that do not decode become
// U+FFFD.
std::string reply_text(const HttpResponse& response) {
    std::string charset = content_charset(response.header("content-type").value_or(""));
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(response.body);
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(response.body);
    std::string out;
    std::string input = response.body;
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* next = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t done = iconv(converter, &in, &in_left, &next, &out_left);
        out.append(buffer, static_cast<std::size_t>(next - buffer));
        if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character, one byte skipped.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    char* next = buffer;
    std::size_t out_left = sizeof buffer;
    iconv(converter, nullptr, nullptr, &next, &out_left);  // back to the initial shift state
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    iconv_close(converter);
    return out;
}

Json step_to_json(const WorkflowStep& step) {
    return Json{{"name", step.name},
                {"status", step.status},
                {"conclusion", step.conclusion},
                {"started", step.started},
                {"completed", step.completed}};
}

// A plain-text GET (diff, log): token header, status checked, body as text.
Result<std::string> get_text(const GiteaClient& client, const std::string& path) {
    auto reply = gitea_send(client, gitea_request(client, "GET", path));
    if (!reply) return reply.failure();
    auto checked = check_response(std::move(reply).value());
    if (!checked) return checked.failure();
    return reply_text(checked.value());
}

}  // namespace

Result<std::string> create_access_token(const GiteaClient& client, const std::string& username,
                                        const std::string& password, const std::string& token_name) {
    // No account has such a name; the request would go to another address.
    if (!is_path_segment(username)) return fail("Usuario o contraseña incorrectos.");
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
    if (response.status == 401) {
        std::string lowered = to_lower(utf8_lossy(response.body));
        // A security key enrolled on the account refuses passwords just like
        // a one-time code does.
        if (contains(lowered, "otp") || contains(lowered, "two-factor") || contains(lowered, "2fa") ||
            contains(lowered, "webauthn"))
            return fail("Tu cuenta tiene verificación en dos pasos y esta versión de Nimbrel aún no la admite.");
        return fail("Usuario o contraseña incorrectos.");
    }
    if (response.status < 200 || response.status > 299)
        return fail(reply_failure_text(response.status, response.body));
    auto parsed = json_parse(response.body);
    if (!parsed)
        return fail(map_transport_error(
            HttpError{HttpErrorKind::Other, "la respuesta del servidor no es JSON válido"}));
    Json sha1 = json_member(*parsed, "sha1");
    if (!sha1.is_string()) return fail("El servidor no devolvió el acceso.");
    return sha1.get<std::string>();
}

Result<UserProfile> get_profile(const GiteaClient& client) {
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
    return RemoteRepo{json_str(value, "full_name"), json_str(value, "name"),
                      json_str(json_member(value, "owner"), "login"), json_str(value, "clone_url"),
                      json_str(value, "description")};
}

Result<std::vector<RemoteRepo>> search_repos(const GiteaClient& client, const std::string& query) {
    auto reply =
        get_json(client, "/repos/search", {{"q", trim(query)}, {"limit", "50"}, {"sort", "alpha"}, {"order", "asc"}});
    if (!reply) return reply.failure();
    std::vector<RemoteRepo> repos;
    Json data = json_member(*reply, "data");
    if (data.is_array())
        for (const auto& element : data) repos.push_back(read_remote_repo(element));
    return repos;
}

Result<std::string> fetch_pull_diff(const GiteaClient& client, const std::string& owner,
                                    const std::string& repo, std::int64_t number) {
    return get_text(client, repo_path(owner, repo) + "/pulls/" + std::to_string(number) + ".diff");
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
    job.id = json_i64(value, "id");
    job.name = json_str(value, "name");
    job.status = json_str(value, "status");
    job.conclusion = json_str(value, "conclusion");
    job.started = json_time(value, "started_at");
    job.completed = json_time(value, "completed_at");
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
    for (const auto& element : json_items(*reply, "jobs")) result.push_back(read_workflow_job(element));
    return result;
}

Result<std::string> fetch_job_log(const GiteaClient& client, const std::string& owner,
                                  const std::string& repo, std::uint64_t job) {
    return get_text(client, repo_path(owner, repo) + "/actions/jobs/" + std::to_string(job) + "/logs");
}

}  // namespace nimbrel
