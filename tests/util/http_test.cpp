/*
 * Exercises the HTTP client and its helpers. A recording transport shows that header values with
 * control characters are refused before any transport call. Real sends against loopback and a
 * scripted test server show how streamed bodies, whole bodies, redirects and failures come back.
 * Failures map to a cause and to Spanish words for the user. The URL helpers, and server addresses
 * read from the environment, are checked against fixed cases.
 */
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_env.h"
#include "support/update_server.h"
#include "util/build_config.h"
#include "util/http.h"
#include "util/text.h"

using namespace nimbrel;

namespace {

// Replaces the network: it counts each call to perform and always answers 200 with an empty body,
// so a test can tell whether the client reached the transport at all.
class RecordingTransport : public HttpTransport {
public:
    int calls = 0;
    HttpResult perform(const HttpRequest&, const std::string&) override {
        ++calls;
        return HttpResponse{200, "", {}};
    }
};

}  // namespace

// Each bad value holds a CR, LF, tab or DEL byte. The call count staying at 0 shows that the
// client rejects them itself, and the last request reaching the transport once shows that plain
// values pass.
TEST(HttpClient, RefusesHeaderValuesWithControlCharactersBeforeSending) {
    auto transport = std::make_shared<RecordingTransport>();
    HttpClient client(kUserAgent, transport);
    for (const char* bad : {"token abc\r\nX-Evil: 1", "a\nb", "tab\there", "del\x7f"}) {
        HttpRequest r;
        r.url = "http://127.0.0.1:1/";
        r.headers = {{"Authorization", bad}};
        auto res = client.send(r);
        EXPECT_FALSE(res.ok()) << bad;
    }
    EXPECT_EQ(transport->calls, 0);
    // No url is set here because the recording transport ignores the request, so only the header
    // check decides the outcome.
    HttpRequest ok;
    ok.headers = {{"Authorization", "token abc"}};
    EXPECT_TRUE(client.send(ok).ok());
    EXPECT_EQ(transport->calls, 1);
}

// A loopback port with no listener must come back as HttpErrorKind::Connect; the two-second
// timeout only bounds the wait.
TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
    auto client = new_http_client();
    ASSERT_TRUE(client.ok());
    // Port 1 on loopback: nothing listens there.
    HttpRequest request;
    request.url = "http://127.0.0.1:1/x";
    request.timeout = std::chrono::milliseconds(2000);
    auto res = (*client)->send(request);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, HttpErrorKind::Connect);
}

// A test server serving "archivo" (300000 bytes) and the program's client.
class HttpTransfer : public testing::Test {
protected:
    // made is a member initializer, so it is built before SetUp runs; the ASSERT stops the test
    // before client is used if new_http_client failed.
    void SetUp() override {
        server.put("archivo", std::string(300000, 'a'));
        ASSERT_TRUE(made.ok());
        client = *made;
    }
    test::TempEnv env;
    // Members are built in declaration order, so env exists before the server root is taken from
    // it.
    test::UpdateServer server{env.root() / "servidor"};
    Result<std::shared_ptr<HttpClient>> made = new_http_client();
    std::shared_ptr<HttpClient> client;
};

// A streamed download takes only a 2xx body; any other answer, however long,
// keeps its first few KiB and ends there, a redirect hop included. A request
// that takes the whole answer keeps a whole error body.
TEST_F(HttpTransfer, OnlyA2xxBodyIsStreamedAndOtherAnswersKeepOnlyTheirStart) {
    std::uint64_t streamed = 0;
    auto streaming = [&](const std::string& path) {
        HttpRequest r;
        r.url = server.url(path);
        r.timeout = std::chrono::seconds(60);
        r.max_body = 64ull << 20;  // without the cut, an answer without end ends here
        // streamed totals every piece handed to on_body, so 0 after the 500 shows that the error
        // body never reached the callback.
        r.on_body = [&](std::string_view piece, std::optional<std::uint64_t>) {
            streamed += piece.size();
            return true;
        };
        r.follow_redirect = [](const std::string&) { return true; };
        return r;
    };

    // An endless 500 sent in 64 KiB chunks still returns ok, with its body cut to
    // kErrorBodyKeptBytes long before max_body.
    server.script({{"path", "/grande"}, {"status", 500}, {"endless", true}, {"chunk", 1 << 16}});
    auto answer = client->send(streaming("grande"));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body.size(), kErrorBodyKeptBytes);
    EXPECT_TRUE(starts_with(answer->body, "not found")) << answer->body.substr(0, 100);
    EXPECT_EQ(streamed, 0u);

    // Only the 300000 bytes of the redirect target are counted, so the endless redirect answer
    // itself was not streamed.
    server.script({{"path", "/salto"}, {"redirect", "/archivo"}, {"endless", true}});
    answer = client->send(streaming("salto"));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(streamed, 300000u);

    // Without on_body, the whole 300000-byte 503 body is kept, well past the streamed cut.
    server.script({{"path", "/archivo"}, {"status", 503}});
    HttpRequest whole;
    whole.url = server.url("archivo");
    answer = client->send(whole);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body.size(), 300000u);
}

// What the user reads for a failed transfer names its cause in Spanish, never
// the transport's own text.
TEST_F(HttpTransfer, FailuresNameTheirCauseInSpanish) {
    // Drops the leading "http" of the base URL and puts "https" in its place, keeping host and
    // port, so TLS is tried against a plain listener.
    const std::string tls_on_plain = "https" + server.base_url().substr(4) + "/archivo";
    struct Case {
        const char* what;
        std::string url;
        Json script;  // null: none
        HttpCause cause;
        const char* words;
    };
    // The unknown host uses the reserved .invalid domain, so its lookup cannot succeed.
    const Case cases[] = {
        {"nothing listens", "http://127.0.0.1:1/x", nullptr, HttpCause::Refused, "el servidor rechazó la conexión"},
        {"unknown host", "https://nombre-que-no-existe.invalid/x", nullptr, HttpCause::UnknownHost,
         "no se encuentra el servidor (revisa la conexión a internet)"},
        {"TLS spoken to a plain server", tls_on_plain, nullptr, HttpCause::SecureChannel,
         "no se pudo establecer una conexión segura con el servidor"},
        {"cut short", server.url("archivo"), {{"path", "/archivo"}, {"cut_after", 1000}}, HttpCause::Cut,
         "se cortó la conexión con el servidor"},
        {"too slow", server.url("archivo"), {{"path", "/archivo"}, {"gate", true}}, HttpCause::TimedOut,
         "el servidor no respondió a tiempo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.script.is_null()) server.script(c.script);
        HttpRequest r;
        r.url = c.url;
        r.timeout = std::chrono::seconds(2);
        auto answer = client->send(r);
        ASSERT_FALSE(answer.ok()) << answer->status;
        EXPECT_EQ(answer.error().cause, c.cause) << answer.error().message;
        EXPECT_EQ(http_failure_words(answer.error()), c.words);
    }
    // Opens the gate that the "too slow" case left closed.
    server.open_gate();

    // Failures that carry no finer cause still read as Spanish words.
    const std::pair<HttpError, const char*> plain[] = {
        {{HttpErrorKind::Timeout, "Operation timed out"}, "el servidor no respondió a tiempo"},
        {{HttpErrorKind::Connect, "Failed to connect"}, "no se pudo conectar con el servidor"},
        {{HttpErrorKind::Other, "Failure when receiving data"}, "falló la comunicación con el servidor"},
        {{HttpErrorKind::Other, "x", HttpCause::Certificate}, "el certificado de seguridad del servidor no es válido"},
    };
    // The first three errors carry no cause, so their words follow their kind. The last one has
    // kind Other but gets certificate words, so its cause wins over its kind.
    for (const auto& [error, words] : plain) EXPECT_EQ(http_failure_words(error), words) << error.message;
}

// A segment escapes "/" while a path keeps it. Non-ASCII text is escaped byte by byte from UTF-8
// (ñ is C3 B1). Form encoding turns spaces into "+" and escapes "&" and "=" inside values.
TEST(HttpEncoding, SegmentsPathsAndForms) {
    EXPECT_EQ(url_encode_segment("main"), "main");
    EXPECT_EQ(url_encode_segment("feature/x y"), "feature%2Fx%20y");
    EXPECT_EQ(url_encode_path("feature/x y#1"), "feature/x%20y%231");
    EXPECT_EQ(url_encode_segment("año?"), "a%C3%B1o%3F");
    EXPECT_EQ(form_encode({{"q", "mi repo"}, {"limit", "50"}, {"x", "a&b=c"}}), "q=mi+repo&limit=50&x=a%26b%3Dc");
}

TEST(HttpEncoding, LoopbackAddresses) {
    struct Case { const char* url; bool loopback; } cases[] = {
        {"http://127.0.0.1:3000", true}, {"http://localhost/x", true}, {"http://[::1]:8080/", true},
        {"https://127.0.0.5", true}, {"http://example.com", false}, {"http://127.0.0.1.evil.com/", false},
        {"http://user@127.0.0.1/", true}, {"ftp://127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

// The server check of a clone address compares these origins.
TEST(Http, UrlOriginsNameSchemeHostAndPortWithTheDefaultPortFilledIn) {
    struct Case {
        std::string url;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://Git.Example.com/equipo/web.git", "https|git.example.com|443|"},
        {"https://git.example.com:443", "https|git.example.com|443|"},
        {"http://127.0.0.1:3000/equipo/web.git", "http|127.0.0.1|3000|"},
        {"--upload-pack=touch /tmp/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
        EXPECT_EQ(is_valid_url(c.url), c.origin.has_value()) << c.url;
    }
}

// With the variable unset, the built-in address is used, and it must be https; each ScopedEnv
// block then sees one value.
TEST(BuildConfig, TestBuildsTakeServerAddressesFromTheEnvironmentButPlainHttpOnlyOnLoopback) {
    std::string built_in;
    {
        test::ScopedEnv unset("NIMBREL_GITEA_URL", std::nullopt);
        built_in = gitea_base_url();
    }
    EXPECT_TRUE(starts_with(built_in, "https://")) << built_in;
    {
        test::ScopedEnv local("NIMBREL_GITEA_URL", "http://127.0.0.1:4321");
        EXPECT_EQ(gitea_base_url(), "http://127.0.0.1:4321");
    }
    {
        // Plain http elsewhere is refused: the built-in address stays.
        test::ScopedEnv intruder("NIMBREL_GITEA_URL", "http://intruso.example");
        EXPECT_EQ(gitea_base_url(), built_in);
    }
    // An https console address from the environment is returned as given.
    test::ScopedEnv console("NIMBREL_CONSOLE_URL", "https://consola.example");
    EXPECT_EQ(console_base_url(), "https://consola.example");
}
