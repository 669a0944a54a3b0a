#include <gtest/gtest.h>

#include <clocale>

#include "util/json.h"
#include "util/text.h"

using namespace nimbrel;

TEST(TextUtf8, LossyDecodingReplacesEachInvalidSequence) {
    struct Case { std::string in, out; } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "café"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe2\x82", "\xEF\xBF\xBD"},                         // truncated sequence: one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: maximal subparts
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("\t  hola \n"), "hola");
    EXPECT_EQ(trim("\xC2\xA0" "hola\xE3\x80\x80"), "hola");  // NBSP and ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x"); // zero-width space is not white space
    EXPECT_TRUE(is_blank(" \xE2\x80\xA8 "));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(TextLower, FullUnicodeAndLocaleIndependent) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(to_lower("ÁRBOL Ñandú"), "árbol ñandú");
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");          // U+0130 becomes two code points
    EXPECT_EQ(to_lower("ΟΔΟΣ ΣΑ"), "οδος σα");             // final sigma
    EXPECT_EQ(to_lower("/Data/A/Web"), "/data/a/web");
    EXPECT_EQ(to_lower("ẞ"), "ß");
}

TEST(TextNumbers, ParseUnsigned) {
    struct Case { const char* in; std::uint64_t out; } cases[] = {
        {"42", 42}, {"+7", 7}, {"", 0}, {"+", 0}, {"-1", 0}, {"1a", 0}, {" 1", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.out) << c.in;
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32("4294967296"), 0u);
}

TEST(TextBase64, Rfc4648Vectors) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("ana:tok"), "YW5hOnRvaw==");
}

TEST(Json, KeepsKeyOrderAndNeverThrowsOnBadUtf8) {
    Json j;
    j["ok"] = true;
    j["message"] = std::string("a\xff");
    j["conflicts"] = Json::array();
    EXPECT_EQ(json_dump(j), "{\"ok\":true,\"message\":\"a\xEF\xBF\xBD\",\"conflicts\":[]}");
    EXPECT_FALSE(json_parse("{nope").has_value());
    EXPECT_EQ(json_parse("[1]")->size(), 1u);
}

TEST(TextSplit, NulPiecesAndLines) {
    EXPECT_EQ(split_nul(std::string_view("a\0b c\0\0d", 9)), (std::vector<std::string>{"a", "b c", "d"}));
    EXPECT_EQ(split_nul(std::string_view("x\0", 2)), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(split_nul("").empty());

    std::vector<std::string> lines;
    for_each_line("uno\n\ndos\n", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"uno", "", "dos", ""}));
    lines.clear();
    for_each_line("a\nb\nc", [&](std::string_view l) {
        lines.emplace_back(l);
        return l != "b";  // false stops the walk
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}
