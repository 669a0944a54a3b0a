/*
 * Sends HTTP requests through libcurl, which is loaded by name on first use. HttpClient::send
 * rejects header text with control bytes, then passes the request to a transport, by default
 * CurlTransport. That transport configures one easy handle and streams the answer through
 * write_body and write_header into sinks on its stack. It follows each redirect itself when the
 * caller supplies a check, and maps libcurl codes to an HttpErrorKind and HttpCause, which
 * http_failure_words turns into Spanish text. Percent-encoding, origin and loopback helpers sit
 * alongside.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "util/build_config.h"
#include "util/shared_library.h"
#include "util/text.h"

namespace nimbrel {
namespace {

// libcurl is opened on the first request: commands that send none never
// load it or the libraries behind it.
struct Curl {
    // Bound by name in curl_library(). Callers check error before calling through them.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_free) free = nullptr;
    std::string error;  // empty when usable
};

// The static local is initialised once even under concurrent first calls, so the library is opened
// and curl_global_init runs once.
const Curl& curl_library() {
    static const Curl api = [] {
        // Static, so the library object lives as long as the function pointers copied out of it.
        static SharedLibrary library("libcurl.so.4");
        Curl c;
        library.bind(c.global_init, "curl_global_init");
        library.bind(c.easy_init, "curl_easy_init");
        library.bind(c.easy_setopt, "curl_easy_setopt");
        library.bind(c.easy_perform, "curl_easy_perform");
        library.bind(c.easy_getinfo, "curl_easy_getinfo");
        library.bind(c.easy_cleanup, "curl_easy_cleanup");
        library.bind(c.easy_strerror, "curl_easy_strerror");
        library.bind(c.slist_append, "curl_slist_append");
        library.bind(c.slist_free_all, "curl_slist_free_all");
        library.bind(c.url, "curl_url");
        library.bind(c.url_set, "curl_url_set");
        library.bind(c.url_get, "curl_url_get");
        library.bind(c.url_cleanup, "curl_url_cleanup");
        library.bind(c.free, "curl_free");
        c.error = library.error();
        // Global init runs only when the library reported no error.
        if (c.error.empty()) c.global_init(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    return api;
}

// A CR or LF in a header name or value would end the header line early and start another. Send
// therefore refuses them here, before libcurl sees them.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// One per perform. It holds the handle so write_body can ask for the current status. received is
// reset on each redirect hop.
struct BodySink {
    CURL* curl;
    const HttpRequest* request;
    std::string* body;
    std::uint64_t received = 0;  // body bytes of the current answer
    bool too_large = false;
    bool error_body_cut = false;  // an answer outside 2xx stopped after its first bytes
};

// Answering less than the piece's length makes libcurl stop the transfer.
size_t write_body(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const HttpRequest& request = *sink->request;
    // libcurl passes a piece as n items of size bytes.
    const size_t length = size * n;
    sink->received += length;
    // max_body 0 means no bound. Example: with max_body 1000, pieces of 600 and 500 reach 1100, so
    // 0 is returned. The resulting write error is reported as TooLarge by perform.
    if (request.max_body && sink->received > request.max_body) {
        sink->too_large = true;
        return 0;
    }
    if (request.on_body) {
        // The status is asked for each piece because the callback has no other way to know which
        // answer the bytes belong to.
        long status = 0;
        curl_library().easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) {
            curl_off_t announced = -1;
            // libcurl reports -1 when no length was announced, and that becomes an empty total.
            curl_library().easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            std::optional<std::uint64_t> total;
            if (announced >= 0) total = static_cast<std::uint64_t>(announced);
            // A callback returning false stops the transfer as a write error.
            return request.on_body(std::string_view(ptr, length), total) ? length : 0;
        }
        // Only a 2xx body is streamed; of any other answer the start says
        // enough, and the rest of a large one must not grow the process.
        const std::size_t room = kErrorBodyKeptBytes - std::min(sink->body->size(), kErrorBodyKeptBytes);
        sink->body->append(ptr, std::min(length, room));
        if (length <= room) return length;
        sink->error_body_cut = true;
        return 0;
    }
    // Without on_body the whole answer, whatever its status, is kept, bounded only by max_body.
    sink->body->append(ptr, length);
    return length;
}

struct HeaderSink {
    const HttpRequest* request;
    HeaderList* headers;
    std::uint64_t received = 0;  // header bytes of every answer so far
    bool too_large = false;
};

size_t write_header(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<HeaderSink*>(user);
    sink->received += size * n;
    // max_headers 0 means no bound. The count is never reset, so it bounds all hops together.
    if (sink->request->max_headers && sink->received > sink->request->max_headers) {
        sink->too_large = true;
        return 0;
    }
    std::string_view line(ptr, size * n);
    if (starts_with(line, "HTTP/")) {
        sink->headers->clear();  // a new response (after a redirect or 100-continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Names are lowercased so HttpResponse::header can match any case. Lines without a colon,
        // such as the blank line ending the block, are skipped.
        sink->headers->emplace_back(to_lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
}

// Used both as libcurl's own limit and by the hop loop in perform.
constexpr long kMaxRedirects = 10;

// Where a redirect answer leads, as a whole address. libcurl works it out
// only for a transfer that ran to its end; after a body cut short it is
// read from the Location header, resolved against the address asked.
std::optional<std::string> redirect_target(CURL* curl, const std::string& url, const HttpResponse& resp,
                                           bool cut_short) {
    // The Location header comes from the last response, because write_header clears the list at
    // each status line.
    const Curl& lib = curl_library();
    char* next = nullptr;
    if (!cut_short) {
        if (lib.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) return std::nullopt;
        return std::string(next);
    }
    const auto location = resp.header("location");
    if (!location) return std::nullopt;
    CURLU* handle = lib.url();
    if (!handle) return std::nullopt;
    std::optional<std::string> target;
    if (lib.url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        lib.url_set(handle, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK &&
        lib.url_get(handle, CURLUPART_URL, &next, 0) == CURLUE_OK) {
        target = next;
        // The string from url_get belongs to libcurl, so it is copied before being freed.
        lib.free(next);
    }
    lib.url_cleanup(handle);
    return target;
}

// Only the codes listed get a specific kind. Everything else, including the write error from a cut
// body, is Other.
HttpErrorKind error_kind(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return HttpErrorKind::Connect;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::TooLarge;
        default:
            return HttpErrorKind::Other;
    }
}

// A connect failure is split by the OS error number: ECONNREFUSED gives Refused, and ENETUNREACH
// or EHOSTUNREACH give Unreachable.
HttpCause error_cause(CURLcode rc, long os_errno) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpCause::UnknownHost;
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) return HttpCause::Refused;
            if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return HttpCause::Unreachable;
            return HttpCause::NoConnection;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpCause::TimedOut;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpCause::Certificate;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
            return HttpCause::SecureChannel;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return HttpCause::Cut;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpCause::TooManyRedirects;
        default:
            return HttpCause::Unknown;
    }
}

class CurlTransport : public HttpTransport {
public:
    HttpResult perform(const HttpRequest& req, const std::string& user_agent) override {
        const Curl& lib = curl_library();
        if (!lib.error.empty())
            return fail_with(HttpError{HttpErrorKind::Other, "no se pudo iniciar el cliente HTTP: " + lib.error,
                                       HttpCause::NoClient});
        CURL* curl = lib.easy_init();
        if (!curl)
            return fail_with(HttpError{HttpErrorKind::Other, "no se pudo iniciar el cliente HTTP", HttpCause::NoClient});
        std::string url = req.url;
        if (!req.query.empty()) url += (contains(url, "?") ? "&" : "?") + form_encode(req.query);
        HttpResponse resp;
        curl_slist* list = nullptr;
        // curl_slist_append copies each "name: value" line, so the temporaries can go.
        for (const auto& [k, v] : req.headers) list = lib.slist_append(list, (k + ": " + v).c_str());
        if (req.body) {
            if (!req.content_type.empty()) list = lib.slist_append(list, ("Content-Type: " + req.content_type).c_str());
            // The size is set before POSTFIELDS, so libcurl sends exactly that many bytes instead
            // of measuring with strlen. The bytes are not copied, so req.body must stay put until
            // perform returns.
            lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            lib.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        }
        // An empty Expect header keeps libcurl from sending "Expect: 100-continue" and waiting
        // before a body.
        list = lib.slist_append(list, "Expect:");
        lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method == "GET" && !req.body) lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        // NOBODY makes libcurl read no body after a HEAD answer, which would otherwise wait for
        // bytes that never come.
        if (req.method == "HEAD") lib.easy_setopt(curl, CURLOPT_NOBODY, 1L);
        lib.easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        lib.easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
        lib.easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // libcurl treats 0 as no time limit. NOSIGNAL keeps its timeouts from using signals, which
        // matters when requests run on several threads.
        lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
        lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (req.connect_timeout.count() > 0)
            lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
        // Both values must be positive. libcurl then aborts a transfer slower than low_speed_bytes
        // per second for that many seconds, and that abort is reported as Timeout.
        if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
            lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes));
            lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
        }
        // An announced length above the bound is refused before any byte.
        if (req.max_body > 0)
            lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
        // Redirects stay within http(s); libcurl drops a custom Authorization
        // header when the host changes (no UNRESTRICTED_AUTH). A caller that
        // checks each hop follows them here, one at a time.
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirect ? 0L : 1L);
        lib.easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
        lib.easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
        lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // An empty string offers every encoding libcurl supports and has it decode the answer.
        // write_body and max_body therefore see decoded bytes.
        lib.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
        // libcurl keeps only pointers to these stack sinks and the error buffer, all of which
        // outlive the handle cleaned up below.
        BodySink body{curl, &req, &resp.body};
        lib.easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
        HeaderSink headers{&req, &resp.headers};
        lib.easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
        char errbuf[CURL_ERROR_SIZE] = {0};
        lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

        CURLcode rc = CURLE_OK;
        std::optional<HttpError> refused;
        // Each hop runs a full perform on the same handle, reusing every option set above.
        for (long hop = 0;; ++hop) {
            lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
            rc = lib.easy_perform(curl);
            // This write error was caused on purpose by write_body, so the answer counts as
            // received with a shortened body.
            if (rc == CURLE_WRITE_ERROR && body.error_body_cut) rc = CURLE_OK;
            if (rc != CURLE_OK) break;
            lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
            // Without a caller check, libcurl has already followed any redirect itself, so the
            // status read here is the final one.
            if (!req.follow_redirect || resp.status < 300 || resp.status > 399) break;
            const auto next = redirect_target(curl, url, resp, body.error_body_cut);
            if (!next) break;
            // hop 0 is the first request. After ten redirects hop is 10, so an eleventh Location
            // is refused as TooManyRedirects.
            if (hop == kMaxRedirects) {
                refused = HttpError{HttpErrorKind::Other,
                                    "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed",
                                    HttpCause::TooManyRedirects};
                break;
            }
            url = *next;
            // The caller sees each absolute target before it is requested. A false answer ends the
            // loop with a Redirect error.
            if (!req.follow_redirect(url)) {
                refused = HttpError{HttpErrorKind::Redirect, "redirect to a refused address"};
                break;
            }
            // Only the body state needs resetting for the next hop. write_header clears the
            // headers when the next status line arrives.
            resp.body.clear();
            body.received = 0;
            body.error_body_cut = false;
        }
        long os_errno = 0;
        // The OS error must be read before easy_cleanup frees the handle.
        lib.easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
        lib.slist_free_all(list);
        lib.easy_cleanup(curl);
        // A refused redirect is reported even though the last perform succeeded.
        if (refused) return fail_with(std::move(*refused));
        if (rc == CURLE_OK) return resp;
        HttpError err;
        err.message = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc));
        // A bound broken in a sink reaches libcurl only as a write error, so the sinks' flags
        // decide TooLarge.
        err.kind = body.too_large || headers.too_large ? HttpErrorKind::TooLarge : error_kind(rc);
        err.cause = error_cause(rc, os_errno);
        return fail_with(std::move(err));
    }
};

// The RFC 3986 unreserved set. Every other byte, including each UTF-8 byte, is escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// form selects the form-urlencoded spelling, where a space becomes '+'. Example: "a b/é" with form
// false gives "a%20b%2F%C3%A9".
std::string percent(std::string_view s, bool form) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) out += ch;
        else if (form && c == ' ') out += '+';
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

}  // namespace

// The cause is tried first, then the kind, then a generic line. An error with no matching cause,
// such as the Redirect error built in perform, is described by its kind.
std::string http_failure_words(const HttpError& error) {
    switch (error.cause) {
        case HttpCause::NoClient: return "no se pudo iniciar el cliente HTTP";
        case HttpCause::UnknownHost: return "no se encuentra el servidor (revisa la conexión a internet)";
        case HttpCause::Refused: return "el servidor rechazó la conexión";
        case HttpCause::Unreachable: return "no hay conexión con la red del servidor";
        case HttpCause::NoConnection: return "no se pudo conectar con el servidor";
        case HttpCause::TimedOut: return "el servidor no respondió a tiempo";
        case HttpCause::Certificate: return "el certificado de seguridad del servidor no es válido";
        case HttpCause::SecureChannel: return "no se pudo establecer una conexión segura con el servidor";
        case HttpCause::Cut: return "se cortó la conexión con el servidor";
        case HttpCause::TooManyRedirects: return "el servidor redirigió demasiadas veces";
        case HttpCause::BadHeader: return "la petición lleva una cabecera no válida";
        case HttpCause::Unknown: break;
    }
    switch (error.kind) {
        case HttpErrorKind::Timeout: return "el servidor no respondió a tiempo";
        case HttpErrorKind::Connect: return "no se pudo conectar con el servidor";
        case HttpErrorKind::TooLarge: return "la respuesta del servidor es demasiado grande";
        case HttpErrorKind::Redirect: return "el servidor redirigió a una dirección no permitida";
        case HttpErrorKind::Other: break;
    }
    return "falló la comunicación con el servidor";
}

// Linear search, returning the first header of that name. The asked name is lowercased to match
// how write_header stores names.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string lower = to_lower(name);
    for (const auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

// Passing no transport selects the libcurl one.
HttpClient::HttpClient(std::string user_agent, std::shared_ptr<HttpTransport> transport)
    : user_agent_(std::move(user_agent)),
      transport_(transport ? std::move(transport) : std::make_shared<CurlTransport>()) {}

// Checking here, before the transport, means any transport, including one put in by a caller, gets
// only control-free header text. Empty header names are refused too.
HttpResult HttpClient::send(const HttpRequest& request) const {
    for (const auto& [k, v] : request.headers)
        if (has_control(k) || has_control(v) || k.empty())
            return fail_with(HttpError{HttpErrorKind::Other, "cabecera no válida: " + k, HttpCause::BadHeader});
    if (has_control(request.content_type))
        return fail_with(HttpError{HttpErrorKind::Other, "tipo de contenido no válido", HttpCause::BadHeader});
    return transport_->perform(request, user_agent_);
}

Result<std::shared_ptr<HttpClient>> new_http_client() { return std::make_shared<HttpClient>(kUserAgent); }

std::string url_encode_segment(std::string_view s) { return percent(s, false); }

// Each segment between slashes is escaped and the slashes are kept, including empty segments.
// Example: "a b/c%d" gives "a%20b/c%25d" and "/x/" stays "/x/".
std::string url_encode_path(std::string_view s) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = s.find('/', start);
        out += percent(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start), false);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Example: {{"q", "a&b"}, {"n", "1 2"}} gives "q=a%26b&n=1+2". An empty list gives an empty
// string.
std::string form_encode(const HeaderList& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += percent(k, true) + '=' + percent(v, true);
    }
    return out;
}

namespace {

// A parsed address, freed with its library.
struct ParsedUrl {
    // Null when libcurl could not be loaded or its parser, called with no flags, rejected the
    // address.
    CURLU* handle = nullptr;
    explicit ParsedUrl(const std::string& url) {
        const Curl& c = curl_library();
        if (!c.error.empty()) return;
        handle = c.url();
        if (handle && c.url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
            c.url_cleanup(handle);
            handle = nullptr;
        }
    }
    ~ParsedUrl() {
        if (handle) curl_library().url_cleanup(handle);
    }
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;
};

}  // namespace

bool is_valid_url(const std::string& url) { return ParsedUrl(url).handle != nullptr; }

std::optional<std::string> url_origin(const std::string& url) {
    ParsedUrl parsed(url);
    if (!parsed.handle) return std::nullopt;
    const Curl& c = curl_library();
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* value = nullptr;
        if (c.url_get(parsed.handle, part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
        origin += to_lower(value);
        origin += '|';
        c.free(value);
    }
    return origin;
}

bool is_loopback_url(std::string_view url) {
    std::string_view rest;
    if (starts_with(url, "http://")) rest = url.substr(7);
    else if (starts_with(url, "https://")) rest = url.substr(8);
    else return false;
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // Of bracketed IPv6 hosts, only ::1 counts as loopback.
    if (starts_with(host, "[")) return starts_with(host, "[::1]");
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    // An IPv4 literal in 127.0.0.0/8 (four dotted numbers, nothing else).
    if (!starts_with(host, "127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    // Exactly three dots among digits. "127.0.0.1.5" has four and is refused.
    return dots == 3;
}

}  // namespace nimbrel
