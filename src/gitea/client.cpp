/*
 * The layer under every Gitea call: it builds requests under "{base}/api/v1" with the token
 * header, checks their path and sends them through the shared HTTP client, turns statuses and
 * transport errors into Spanish messages, and reads replies as text or JSON. A call usually runs
 * gitea_request, then gitea_send, then check_response, then parsing, which get_json and get_text
 * bundle. The json_* readers never fail: a missing or mistyped member yields empty, zero, false or
 * null, so partial replies still read. parse_iso_time backs json_time, which blanks times at or
 * before the epoch.
 */
#include "gitea/client.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "util/text.h"

namespace nimbrel {
namespace {

// Most code points of the server's own detail quoted in a failure text.
constexpr std::size_t kDetailLimit = 300;

// Null for non-objects as well as absent keys, which lets every reader below accept arrays, null
// or scalars.
const Json* find_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
}

// The `charset` parameter of a Content-Type value, lower-cased; empty when absent.
std::string content_charset(std::string_view content_type) {
    // The whole value is lower-cased first, so "text/plain; Charset=\"ISO-8859-1\"" gives
    // "iso-8859-1"; the first parameter beginning with "charset=" after trimming wins.
    std::string lowered = to_lower(content_type);
    std::size_t at = 0;
    while ((at = lowered.find(';', at)) != std::string::npos) {
        // Stepping past the ';' before the next search keeps the loop moving forward.
        ++at;
        std::size_t end = lowered.find(';', at);
        // Without a further ';' the length is npos, so the parameter runs to the end of the value.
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
    // iconv_open fails on a charset name this system lacks, and the body is then read as lossy
    // UTF-8.
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(response.body);
    std::string out;
    // Copied because iconv advances a non-const char pointer through its input.
    std::string input = response.body;
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* next = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t done = iconv(converter, &in, &in_left, &next, &out_left);
        out.append(buffer, static_cast<std::size_t>(next - buffer));
        // E2BIG only means the 4096-byte buffer filled; its converted part is already appended, so
        // the loop goes on with an emptied buffer. Any other error is a bad or cut-off sequence.
        if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character, one byte skipped.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        // Resets the converter's shift state after the skipped byte so the next pass starts clean.
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    char* next = buffer;
    std::size_t out_left = sizeof buffer;
    // For stateful encodings this writes any closing sequence still pending.
    iconv(converter, nullptr, nullptr, &next, &out_left);  // back to the initial shift state
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    iconv_close(converter);
    return out;
}

// Every segment of the URL's path under "{base}/api/v1" (query left out) is
// a path segment; a URL not under it is refused too.
bool api_path_is_safe(const GiteaClient& client, std::string_view url) {
    const std::string prefix = client.base_url + "/api/v1";
    if (url.substr(0, prefix.size()) != prefix) return false;
    std::string_view path = url.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty()) {
        if (path.front() != '/') return false;
        path.remove_prefix(1);
        // A path without a further '/' makes the last segment run to its end.
        const std::size_t end = std::min(path.find('/'), path.size());
        if (!is_path_segment(path.substr(0, end))) return false;
        path.remove_prefix(end);
    }
    return true;
}

}  // namespace

GiteaClient new_gitea_client(std::string base_url, std::optional<std::string> token,
                             std::shared_ptr<HttpClient> shared_client) {
    GiteaClient client;
    client.base_url = std::move(base_url);
    client.token = std::move(token);
    client.shared_client = std::move(shared_client);
    return client;
}

HttpRequest gitea_request(const GiteaClient& client, std::string method, std::string_view path) {
    HttpRequest request;
    request.method = std::move(method);
    // The path is appended unchanged, so it must begin with '/' (or be empty) and carry
    // already-encoded segments, as repo_path gives, or gitea_send refuses it.
    request.url = client.base_url + "/api/v1" + std::string(path);
    request.timeout = client.timeout;
    if (client.token) request.headers.emplace_back("Authorization", "token " + *client.token);
    return request;
}

std::string repo_path(std::string_view owner, std::string_view repo) {
    return "/repos/" + url_encode_segment(owner) + "/" + url_encode_segment(repo);
}

bool is_path_segment(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

Result<HttpResponse> gitea_send(const GiteaClient& client, const HttpRequest& request) {
    // An unsafe path fails before any network use, worded as a project not found.
    if (!api_path_is_safe(client, request.url)) return fail("No se encuentra el proyecto.");
    if (!client.shared_client)
        return fail(map_transport_error(HttpError{HttpErrorKind::Other, "sin cliente HTTP", HttpCause::NoClient}));
    auto reply = client.shared_client->send(request);
    if (!reply) return fail(map_transport_error(reply.error()));
    return std::move(reply).value();
}

// 404, 403 and 401 get fixed texts that ignore the body. Other codes quote the JSON "message" if
// present, else the whole body, cut to kDetailLimit code points; 500 with {"message":"boom"} gives
// "El servidor respondió 500: boom".
std::string reply_failure_text(long status, std::string_view body) {
    switch (status) {
        case 404: return "El servidor no encuentra lo que se ha pedido.";
        case 403: return "No tienes permiso para hacer esto en este proyecto.";
        case 401: return "El servidor ha rechazado el acceso. Vuelve a iniciar sesión.";
        default: break;
    }
    std::string text = utf8_lossy(body);
    std::string detail = text;
    if (auto parsed = json_parse(text); parsed && parsed->is_object()) {
        if (const Json* message = find_member(*parsed, "message"); message && message->is_string())
            detail = message->get<std::string>();
    }
    return "El servidor respondió " + std::to_string(status) + ": " + take_code_points(detail, kDetailLimit);
}

Result<HttpResponse> check_response(HttpResponse response) {
    // Only 2xx counts as success; a 3xx reaching here is a failure.
    if (response.status >= 200 && response.status <= 299) return response;
    return fail(reply_failure_text(response.status, response.body));
}

constexpr const char* kCommunicationFailure = "Error de comunicación con el servidor: ";

// Only timeouts and failed connections get their own sentences; every other kind is prefixed with
// kCommunicationFailure and described by http_failure_words.
std::string map_transport_error(const HttpError& error) {
    switch (error.kind) {
        case HttpErrorKind::Timeout: return "El servidor no responde.";
        case HttpErrorKind::Connect: return "No se puede conectar con el servidor.";
        case HttpErrorKind::TooLarge:
        case HttpErrorKind::Redirect:
        case HttpErrorKind::Other: break;
    }
    return kCommunicationFailure + http_failure_words(error);
}

std::string not_json_failure() {
    return std::string(kCommunicationFailure) + "la respuesta del servidor no es JSON válido";
}

Result<std::string> get_text(const GiteaClient& client, std::string_view path) {
    auto reply = gitea_send(client, gitea_request(client, "GET", path));
    if (!reply) return reply.failure();
    auto checked = check_response(std::move(reply).value());
    if (!checked) return checked.failure();
    return reply_text(checked.value());
}

Result<Json> get_json(const GiteaClient& client, std::string_view path, const HeaderList& query) {
    HttpRequest request = gitea_request(client, "GET", path);
    request.query = query;
    auto reply = gitea_send(client, request);
    if (!reply) return reply.failure();
    auto checked = check_response(std::move(reply).value());
    if (!checked) return checked.failure();
    // The raw body bytes are parsed, not the charset-decoded text that get_text returns.
    auto parsed = json_parse(checked.value().body);
    if (!parsed) return fail(not_json_failure());
    return std::move(*parsed);
}

Result<Json> send_json(const GiteaClient& client, const std::string& method, std::string_view path,
                       const Json& body) {
    HttpRequest request = gitea_request(client, method, path);
    request.body = json_dump(body);
    request.content_type = "application/json";
    auto reply = gitea_send(client, request);
    if (!reply) return reply.failure();
    auto checked = check_response(std::move(reply).value());
    if (!checked) return checked.failure();
    auto parsed = json_parse(checked.value().body);
    // A successful reply whose body does not parse, such as an empty one, gives null rather than a
    // failure.
    if (!parsed) return Json(nullptr);
    return std::move(*parsed);
}

std::string json_str(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    if (!member || !member->is_string()) return {};
    return member->get<std::string>();
}

std::int64_t json_i64(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    if (!member) return 0;
    // Unsigned values also count as integers here, hence the check; one above the int64 maximum, a
    // float or a string all give 0.
    if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<std::int64_t>();
    if (member->is_number_unsigned()) {
        auto u = member->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return 0;
}

bool json_true(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    // Only a JSON boolean true; the string "true" gives false.
    return member && member->is_boolean() && member->get<bool>();
}

std::string json_time(const Json& value, std::string_view key) {
    std::string text = json_str(value, key);
    auto seconds = parse_iso_time(text);
    // Text that does not parse is returned unchanged; only a parsed time at or before the epoch is
    // emptied, so the epoch itself, which reads as 0, becomes empty.
    if (seconds && *seconds <= 0) return {};
    return text;
}

// Accepts exactly YYYY-MM-DDTHH:MM:SS, an optional fraction that is ignored, then Z, z or ±HH:MM,
// with nothing after; gives seconds since the epoch in UTC.
std::optional<std::int64_t> parse_iso_time(std::string_view text) {
    std::size_t pos = 0;
    // `width` digits at the current position, or none.
    auto digits = [&](std::size_t width) -> std::optional<int> {
        // On failure pos is left where it was.
        if (pos + width > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += width;
        return value;
    };
    auto literal = [&](char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    };
    auto year = digits(4);
    if (!year || !literal('-')) return std::nullopt;
    auto month = digits(2);
    if (!month || !literal('-')) return std::nullopt;
    auto day = digits(2);
    if (!day || !literal('T')) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !literal(':')) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !literal(':')) return std::nullopt;
    auto second = digits(2);
    // A second of 60 is let through for leap seconds; month and day are checked later by
    // date.ok().
    if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    if (literal('.')) {
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '+' ? 1 : -1;
        auto offset_hours = digits(2);
        if (!offset_hours || !literal(':')) return std::nullopt;
        auto offset_minutes = digits(2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        // The offset is subtracted, so 01:00:00+01:00 is the same instant as 00:00:00Z: 3600 −
        // 3600 leaves 0.
        offset = sign * (*offset_hours * 3600 + *offset_minutes * 60);
    } else if (!literal('Z') && !literal('z')) {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // A month of 13 or a day past the month's end, such as February 30, fails here.
    if (!date.ok()) return std::nullopt;
    // Days from the epoch, negative for earlier dates, so earlier times give negative seconds.
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

Json json_member(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    // A copy of the member, or null when absent or when value is not an object.
    return member ? *member : Json(nullptr);
}

Json json_items(const Json& reply, std::string_view member) {
    // An array member wins, then a reply that is itself an array, else an empty array.
    if (const Json* items = find_member(reply, member); items && items->is_array()) return *items;
    return reply.is_array() ? reply : Json::array();
}

UserInfo json_user(const Json& value) {
    return UserInfo{json_str(value, "login"), json_str(value, "full_name")};
}

UserInfo json_user(const std::optional<Json>& value) {
    // No value gives an empty login and full name.
    if (!value) return {};
    return json_user(*value);
}

std::vector<UserInfo> json_users(const Json& array) {
    std::vector<UserInfo> users;
    // Anything but an array gives an empty list.
    if (!array.is_array()) return users;
    for (const auto& element : array) users.push_back(json_user(element));
    return users;
}

}  // namespace nimbrel
