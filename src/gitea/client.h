#pragma once
// The thin layer under every call to the Gitea REST API v1: it builds the
// request (URL under "{base}/api/v1", token header), sends it through the
// shared HTTP client, turns every failure into one fixed Spanish sentence and
// reads values out of the server's JSON without ever failing.
//
// The functions block while the exchange runs: callers on the asynchronous
// runtime hand them to the blocking pool (run_blocking).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

namespace nimbrel {

// A Gitea user as the program shows it.
struct UserInfo {
    std::string login;
    std::string fullName;

    bool operator==(const UserInfo&) const = default;
};

// One per command or background pass; cheap to copy (the HTTP client is shared).
struct GiteaClient {
    std::string base_url;               // exactly as stored: no slash added or removed
    std::optional<std::string> token;   // no Authorization header when absent
    std::shared_ptr<HttpClient> shared_client;
    // Limit of each whole exchange, body included.
    std::chrono::milliseconds timeout{30000};
};

GiteaClient new_gitea_client(std::string base_url, std::optional<std::string> token,
                             std::shared_ptr<HttpClient> shared_client);

// The request under construction: URL "{base}/api/v1{path}" and, when a token
// is present, `Authorization: token {}`. `path` begins with "/" and may hold a
// query already; callers may add query pairs or a JSON body.
HttpRequest gitea_request(const GiteaClient& client, std::string method, std::string_view path);

// "/repos/{owner}/{repo}" with both names percent-encoded as path segments
// (ordinary names are unchanged).
std::string repo_path(std::string_view owner, std::string_view repo);

// False for a name that cannot stand as one path segment: "", "." and "..",
// which the transport drops or resolves against the segments around them.
bool is_path_segment(std::string_view name);

// Sends a request built by gitea_request. A failure of the exchange becomes
// the text of map_transport_error; the reply is returned whatever its status.
// A URL whose path under "{base}/api/v1" has a segment that is not
// is_path_segment fails with "No se encuentra el proyecto." and sends nothing:
// it would reach another address of the server, with the token.
Result<HttpResponse> gitea_send(const GiteaClient& client, const HttpRequest& request);

// GET of `path`, status checked, body as text decoded from the character set
// the reply names (UTF-8 when it names none, or one this system does not
// know); bytes that do not decode become U+FFFD.
Result<std::string> get_text(const GiteaClient& client, std::string_view path);

// GET of `path` (plus optional query pairs, form-encoded in the given order),
// status checked, body decoded as JSON; an undecodable body is a failure.
Result<Json> get_json(const GiteaClient& client, std::string_view path, const HeaderList& query = {});

// `method` with `body` as the JSON request body; status checked. A reply body
// that is empty or not JSON gives JSON null (not a failure).
Result<Json> send_json(const GiteaClient& client, const std::string& method, std::string_view path,
                       const Json& body);

// Passes a 2xx reply unchanged; any other status becomes its Spanish text.
Result<HttpResponse> check_response(HttpResponse response);
// The Spanish text of a non-2xx reply (status and body as received).
std::string reply_failure_text(long status, std::string_view body);

// The Spanish text of a failed exchange (no usable reply), in the words of
// http_failure_words, never the transport's own.
std::string map_transport_error(const HttpError& error);
// The Spanish text of a reply whose body is not the JSON asked for.
std::string not_json_failure();

// Field readers: never fail.
// The member `key` when `value` is an object and the member is a string; else "".
std::string json_str(const Json& value, std::string_view key);
// The member when it is a JSON integer within the signed 64-bit range; else 0.
std::int64_t json_i64(const Json& value, std::string_view key);
// True only when the member is the JSON true.
bool json_true(const Json& value, std::string_view key);
// A copy of the member `key`, JSON null when absent or `value` is not an object.
Json json_member(const Json& value, std::string_view key);
// The array `member` of a reply, else the reply itself when it is an array,
// else an empty array (list answers come in either shape).
Json json_items(const Json& reply, std::string_view member);
// A time stamp member as the server wrote it, except that a time at or before
// the Unix epoch gives "": the server writes such a time (1970-01-01T00:00:00Z,
// or Go's zero time) for a moment that has not come yet, such as the start of
// a run still queued. Texts that do not read as a time are kept unchanged.
std::string json_time(const Json& value, std::string_view key);
// Seconds since the Unix epoch of an ISO 8601 time such as
// 2026-03-01T09:05:33Z or 2026-03-01T10:05:33.123+01:00 (negative before
// 1970); none when the text is not such a time.
std::optional<std::int64_t> parse_iso_time(std::string_view text);
// `login` and `full_name` of a user object; two empty texts for null/absent.
UserInfo json_user(const Json& value);
UserInfo json_user(const std::optional<Json>& value);
// Each element of an array member read with json_user; empty when not an array.
std::vector<UserInfo> json_users(const Json& array);

}  // namespace nimbrel
