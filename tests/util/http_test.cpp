#include <gtest/gtest.h>

#include <memory>

#include "support/temp_env.h"
#include "util/build_config.h"
#include "util/http.h"
#include "util/text.h"

using namespace nimbrel;

namespace {

class RecordingTransport : public HttpTransport {
public:
    int calls = 0;
    HttpResult perform(const HttpRequest&, const std::string&) override {
        ++calls;
        return HttpResponse{200, "", {}};
    }
};

}  // namespace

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
    HttpRequest ok;
    ok.headers = {{"Authorization", "token abc"}};
    EXPECT_TRUE(client.send(ok).ok());
    EXPECT_EQ(transport->calls, 1);
}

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
    test::ScopedEnv console("NIMBREL_CONSOLE_URL", "https://consola.example");
    EXPECT_EQ(console_base_url(), "https://consola.example");
}
