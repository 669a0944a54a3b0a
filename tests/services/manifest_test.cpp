/*
 * Tests for the updater's standalone helpers: semantic version parsing and ordering, reading a
 * JSON update manifest against the running version, checking the version and platform in a
 * signature's trusted comment, deciding which download addresses are allowed, and turning
 * downloaded byte counts into percentage reports. The manifest helper builds a valid manifest
 * keyed by update_platform(), so the tests pass on whatever platform they run on. Every test
 * builds its own inputs, and no state is shared between them.
 */
#include <gtest/gtest.h>

#include "services/update.h"

namespace nimbrel {
namespace {

// Each neighbouring pair is compared in both directions, so the order must be strict and
// antisymmetric. Numeric identifiers compare as numbers (beta.2 < beta.11), a numeric identifier
// ranks below an alphanumeric one (alpha.1 < alpha.beta), and a pre-release ranks below its own
// release (1.0.0-rc.1 < 1.0.0).
TEST(UpdateVersion, SemanticVersionOrder) {
    // Each entry ranks below the next one.
    const std::vector<std::string> ascending = {
        "0.9.99",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2",    "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.9",
        "1.0.12-rc.1",     "1.0.12",        "1.0.13",       "1.1.0",            "2.0.0",
    };
    // With 15 entries this checks 14 pairs.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
        // ASSERT ends the test before an empty result could be dereferenced below.
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata and a leading "v" do not change the rank.
    EXPECT_EQ(compare_semver(*parse_semver("1.0.12+abc"), *parse_semver("v1.0.12")), 0);

    // Expected rejections: too few or too many components, leading zeros in numeric identifiers,
    // an empty pre-release or build part, an empty identifier, a trailing space, and a major
    // number too large to hold.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-01", "1.0.0+",
                            "1..0", "1.0.0-a..b", "-1.0.0", "1.0.0 ", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

// extra is spliced in right after the version, so passing an empty string leaves notes out. url
// lets a test supply a disallowed download address.
std::string manifest(const std::string& version, const std::string& extra = R"(, "notes": "Arreglos")",
                     const std::string& url = "https://descargas.example/nimbrel-1.0.13.AppImage") {
    return R"({"version": ")" + version + "\"" + extra + R"(, "pub_date": "2026-12-01T10:00:00Z", "platforms": {")" +
           update_platform() + R"(": {"url": ")" + url + R"(", "signature": "firma"}}})";
}

TEST(UpdateManifest, OnlyAHigherVersionIsOffered) {
    // The outer result reports whether the manifest could be read, and the inner optional holds an
    // offer only when the version is newer than the running one.
    const auto offered = read_manifest(manifest("1.0.13"), "1.0.12");
    ASSERT_TRUE(offered.ok()) << offered.error();
    ASSERT_TRUE(offered->has_value());
    const UpdateOffer& o = **offered;
    EXPECT_EQ(o.version, "1.0.13");
    EXPECT_EQ(o.notes, "Arreglos");
    EXPECT_EQ(o.pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(o.url, "https://descargas.example/nimbrel-1.0.13.AppImage");
    EXPECT_EQ(o.signature, "firma");

    // An equal version, an equal version with other build metadata, a lower version and a
    // pre-release of the running version all read without error but produce no offer.
    for (const char* same_or_lower : {"1.0.12", "1.0.12+otra", "1.0.9", "1.0.12-rc.1", "0.99.0"}) {
        const auto r = read_manifest(manifest(same_or_lower), "1.0.12");
        ASSERT_TRUE(r.ok()) << same_or_lower;
        EXPECT_FALSE(r->has_value()) << same_or_lower;
    }
    // Nothing newer is offered even when the rest of the manifest is of no use.
    const auto old_without_platforms = read_manifest(R"({"version": "1.0.11"})", "1.0.12");
    // The version comparison comes before the platform checks, so an old manifest with no
    // platforms is not an error.
    ASSERT_TRUE(old_without_platforms.ok());
    EXPECT_FALSE(old_without_platforms->has_value());
}

TEST(UpdateManifest, NotesAreEmptyWhenMissingOrNull) {
    for (const std::string& extra : {std::string(), std::string(R"(, "notes": null)")}) {
        // A leading "v" is accepted, and the stored version does not keep it.
        const auto r = read_manifest(manifest("v1.0.13", extra), "1.0.12");
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ((*r)->notes, "");
        EXPECT_EQ((*r)->version, "1.0.13");
    }
}

// Each message is checked word for word. Every structural fault shares the malformed text: not
// JSON, not an object, a missing or non-string version, or a platform entry without a signature.
// An invalid version number, a missing entry for this platform and a non-https URL each get their
// own text.
TEST(UpdateManifest, UnusableManifestsFailWithOneText) {
    const std::string malformed = "el servidor de actualizaciones no devolvió un aviso de versión válido";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<html>No es JSON</html>", malformed},
        {"", malformed},
        {"[1, 2]", malformed},
        {R"({"notes": "sin versión"})", malformed},
        {R"({"version": 13})", malformed},
        {manifest("1.0.x"), "el aviso de versión trae un número de versión no válido"},
        {R"({"version": "1.0.13"})", "el aviso de versión no trae ninguna descarga para " + update_platform()},
        {R"({"version": "1.0.13", "platforms": {"windows-x86_64": {"url": "https://a/b", "signature": "s"}}})",
         "el aviso de versión no trae ninguna descarga para " + update_platform()},
        {R"({"version": "1.0.13", "platforms": {")" + update_platform() + R"(": {"url": "https://a/b"}}})",
         malformed},
        {manifest("1.0.13", "", "http://descargas.example/nimbrel.AppImage"),
         "la dirección de descarga de la actualización no es válida"},
        {manifest("1.0.13", "", "file:///tmp/nimbrel.AppImage"),
         "la dirección de descarga de la actualización no es válida"},
    };
    for (const auto& [text, message] : cases) {
        // The running version 1.0.12 makes every valid version here newer, so those cases reach
        // the later checks.
        const auto r = read_manifest(text, "1.0.12");
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}

// The comment is split on spaces and tabs into key:value tokens, in any order, and unknown keys
// are ignored. "version: 1.0.13" has an empty version and a stray token, so it counts as no
// version. The signed version must equal the offered one exactly, apart from a leading "v",
// including pre-release and build metadata. A mismatch is reported before the newer-than check:
// 1.0.5 against an offered 99.0.0 gives the mismatch text. Platform names must match exactly and
// are case-sensitive.
TEST(UpdateSignedIdentity, VersionAndPlatformOfTheTrustedComment) {
    const std::string wrong_version = "la firma no corresponde a esta versión (está firmada como ";
    const std::string no_version = "la firma no indica la versión de la actualización";
    const std::string no_platform = "la firma no indica para qué sistema es la actualización";
    const std::string other_system = "la actualización firmada es para otro sistema";
    struct Case {
        std::string comment;
        std::string offered;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"version:1.0.13 platform:linux-x86_64", "1.0.13", ""},
        {"version:1.0.13 platform:linux-x86_64 canal:estable", "1.0.13", ""},
        {"  platform:linux-x86_64\tversion:v1.0.13 ", "1.0.13", ""},
        {"version:1.0.13-rc.1 platform:linux-x86_64", "v1.0.13-rc.1", ""},
        {"version:1.0.5 platform:linux-x86_64", "99.0.0", wrong_version + "1.0.5)"},
        {"version:1.0.13 platform:linux-x86_64", "1.0.13-rc.1", wrong_version + "1.0.13)"},
        {"version:1.0.13+otra platform:linux-x86_64", "1.0.13", wrong_version + "1.0.13+otra)"},
        {"version:1.0.12 platform:linux-x86_64", "1.0.12", "la versión firmada no es más nueva que la que usas"},
        {"version:1.0.12-rc.2 platform:linux-x86_64", "1.0.12-rc.2",
         "la versión firmada no es más nueva que la que usas"},
        {"Nimbrel 1.0.13", "1.0.13", no_version},
        {"timestamp:1700000000\tfile:nimbrel.AppImage\thashed", "1.0.13", no_version},
        {"version: 1.0.13 platform:linux-x86_64", "1.0.13", no_version},
        {"version:uno platform:linux-x86_64", "1.0.13", no_version},
        {"subversion:1.0.13 platform:linux-x86_64", "1.0.13", no_version},
        {"version:1.0.13", "1.0.13", no_platform},
        {"version:1.0.13 platform:", "1.0.13", no_platform},
        {"version:1.0.13 platform:linux-aarch64", "1.0.13", other_system},
        {"version:1.0.13 platform:linux-x86_64x", "1.0.13", other_system},
        {"version:1.0.13 platform:Linux-X86_64", "1.0.13", other_system},
    };
    for (const auto& c : cases) {
        // Arguments in order: the trusted comment, the offered version, the running version and
        // the expected platform.
        const Status checked = check_signed_identity(c.comment, c.offered, "1.0.12", "linux-x86_64");
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << c.comment << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.ok()) << c.comment;
            EXPECT_EQ(checked.error(), c.error) << c.comment;
        }
    }
}

TEST(UpdateAddresses, HttpsAndInTestBuildsPlainHttpToThisMachine) {
    struct Case {
        const char* url;
        bool release;  // allowed in a release build
        bool test;     // allowed in a test build
    };
    const Case cases[] = {
        {"https://descargas.example/nimbrel.AppImage", true, true},
        {"https://127.0.0.1:8443/latest.json", true, true},
        {"http://127.0.0.1:3001/latest.json", false, true},
        {"http://localhost/latest.json", false, true},
        {"http://[::1]:3001/x", false, true},
        {"http://descargas.example/nimbrel.AppImage", false, false},
        {"http://127.0.0.1.descargas.example/x", false, false},
        {"HTTP://descargas.example/x", false, false},
        {"ftp://127.0.0.1/x", false, false},
        {"file:///tmp/nimbrel.AppImage", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // The second argument selects test-build rules.
        EXPECT_EQ(update_address_allowed(c.url, false), c.release) << c.url;
        EXPECT_EQ(update_address_allowed(c.url, true), c.test) << c.url;
    }
}

// on_chunk adds n to a running byte count and reports floor(count*100/total), capped at 100, only
// when that value rises above the last one reported. For example, with a total of 1000, chunks of
// 5 and 5 give 10 bytes, which is 1%; 490 more gives 500 bytes, which is 50%; and 500 more gives
// 100%. A total that is missing or zero produces no reports. With a total of 100, 60 bytes give
// 60, 120 bytes are capped to 100, and the further 10 bytes repeat nothing.
TEST(UpdateProgress, ReportsEachWholePercentChangeOnce) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> total;
        std::vector<std::size_t> chunks;
        std::vector<std::uint64_t> reported;
    };
    const std::vector<Case> cases = {
        {"known length", 1000, {5, 5, 490, 500}, {1, 50, 100}},
        {"first chunk still rounds down to 0", 1000, {9}, {}},
        {"chunks too small to change the percentage", 1000, {10, 2, 2, 2, 2, 1}, {1}},
        {"no length", std::nullopt, {10, 20, 30}, {}},
        {"length 0", 0, {10, 20}, {}},
        {"more bytes than announced stop at 100", 100, {60, 60, 10}, {60, 100}},
        {"one byte a percent", 3, {1, 1, 1}, {33, 66, 100}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> reported;
        DownloadProgress progress([&](std::uint64_t p) { reported.push_back(p); });
        for (auto n : c.chunks) progress.on_chunk(n, c.total);
        EXPECT_EQ(reported, c.reported) << c.what;
    }
    // At most one report for each of 1 to 100, however many chunks arrive.
    std::vector<std::uint64_t> reported;
    DownloadProgress progress([&](std::uint64_t p) { reported.push_back(p); });
    // Every 1000 one-byte chunks raise the percentage by exactly one, giving 100 reports in total.
    for (int i = 0; i < 100000; ++i) progress.on_chunk(1, 100000);
    ASSERT_EQ(reported.size(), 100u);
    EXPECT_EQ(reported.front(), 1u);
    EXPECT_EQ(reported.back(), 100u);
}

}  // namespace
}  // namespace nimbrel
