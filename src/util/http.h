#pragma once
// The one place that builds HTTP requests (libcurl, HTTP/1.1, TLS through
// OpenSSL). Calls block: run them on the runtime's blocking pool, never on its
// workers (see util/runtime.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nimbrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What is kept of an answer that does not go to HttpRequest::on_body.
inline constexpr std::size_t kErrorBodyKeptBytes = 4096;

struct HttpRequest {
    std::string method = "GET";
    std::string url;                 // without query
    HeaderList query;                // form-encoded and appended as ?a=b&c=d
    HeaderList headers;              // sent in order
    std::optional<std::string> body; // sent as is
    std::string content_type;        // set when a body is sent, e.g. "application/json"
    std::chrono::milliseconds timeout{30000};  // 0: no time limit
    // When set, takes each piece of a 2xx answer's body as it arrives, in
    // place of HttpResponse::body: the piece and the Content-Length the answer
    // announced, none when it announced none. Answering false stops the
    // transfer (HttpErrorKind::Other). Runs on the sending thread. Any other
    // answer (a redirect hop included) keeps only the first
    // kErrorBodyKeptBytes of its body; the transfer then stops and the answer
    // is returned as it is.
    std::function<bool(std::string_view, std::optional<std::uint64_t>)> on_body;

    // Bounds for a server that may never finish (all off by default):
    // the most body bytes taken, also from answers outside 2xx, and the most
    // header bytes (HttpErrorKind::TooLarge beyond them);
    std::uint64_t max_body = 0;  // 0: no limit
    std::uint64_t max_headers = 0;  // 0: no limit
    // the longest wait for the connection (Timeout);
    std::chrono::milliseconds connect_timeout{0};  // 0: the transport's own
    // and a transfer slower than low_speed_bytes a second during
    // low_speed_time is abandoned (Timeout).
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // When set, a redirect is followed only to an address it accepts: each
    // hop, resolved to a whole address, is asked before it is requested (a
    // refusal: HttpErrorKind::Redirect). Unset, redirects are followed within
    // http(s).
    std::function<bool(const std::string&)> follow_redirect;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    HeaderList headers;              // names lower-cased
    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind { Timeout, Connect, TooLarge, Redirect, Other };

// Why a transfer failed, finer than HttpErrorKind, for the words a user reads.
enum class HttpCause {
    Unknown,
    NoClient,          // the HTTP library could not be loaded
    UnknownHost,       // the name did not resolve
    Refused,           // nothing listens there
    Unreachable,       // no route to that network or host
    NoConnection,      // any other failure to connect
    TimedOut,
    Certificate,       // the server's certificate was not trusted
    SecureChannel,     // the TLS handshake failed
    Cut,               // the connection broke or closed early
    TooManyRedirects,
    BadHeader,         // a header refused before sending
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;             // the transport's own (English) text: never for the user
    HttpCause cause = HttpCause::Unknown;
};

// Spanish words for why a transfer failed (lower case, to follow a colon),
// without the transport's own text.
std::string http_failure_words(const HttpError& error);

using HttpResult = Result<HttpResponse, HttpError>;

// The seam through which every request leaves the process.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResult perform(const HttpRequest& request, const std::string& user_agent) = 0;
};

class HttpClient {
public:
    explicit HttpClient(std::string user_agent, std::shared_ptr<HttpTransport> transport = nullptr);

    // Sends one request and waits for the whole answer. Header values holding
    // control characters are refused (HttpErrorKind::Other) before sending.
    HttpResult send(const HttpRequest& request) const;

private:
    std::string user_agent_;
    std::shared_ptr<HttpTransport> transport_;
};

// The client shared by the desktop program and the command-line interface:
// user agent kUserAgent ("Nimbrel/" and the version); callers give each
// request its time limit.
Result<std::shared_ptr<HttpClient>> new_http_client();

// Percent-encodes one path segment (RFC 3986 unreserved characters stay).
std::string url_encode_segment(std::string_view s);
// Percent-encodes a path whose "/" separators are kept, segment by segment.
std::string url_encode_path(std::string_view s);
// application/x-www-form-urlencoded pairs, "a=b&c=d".
std::string form_encode(const HeaderList& pairs);
// True for http(s) URLs whose host is a loopback address (127.0.0.0/8, ::1, localhost).
bool is_loopback_url(std::string_view url);
// True when libcurl reads `url` as a whole address.
bool is_valid_url(const std::string& url);
// Scheme, host and port of an address (the scheme's default port when none is
// written), lower-case, each followed by "|"; none when it is not an address.
std::optional<std::string> url_origin(const std::string& url);

}  // namespace nimbrel
