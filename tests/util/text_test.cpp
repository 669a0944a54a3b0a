/*
 * Pins down the text helpers with fixed inputs and outputs: lossy UTF-8 decoding, terminal-ready
 * fields and bodies, Unicode trimming and lower-casing, strict unsigned parsing, base64, JSON, and
 * splitting on NUL bytes and lines.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "util/json.h"
#include "util/text.h"

using namespace nimbrel;

TEST(TextUtf8, LossyDecodingReplacesEachInvalidSequence) {
    // Each maximal invalid subpart becomes one U+FFFD (EF BF BD). The truncated E2 82 is a valid
    // prefix, so it gives one replacement. In ED A0 80, A0 cannot follow ED, so each of the three
    // bytes gives one, and C0 AF likewise gives two.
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

TEST(TextTerminal, ControlCodesBecomeVisibleAndTheRestStays) {
    // Control codes are replaced one U+FFFD per code point, so escape sequences lose their ESC and
    // BEL bytes but the rest stays readable. Newline, tab and CR LF stay, while a bare or trailing
    // CR is replaced. C1 controls are caught both as two-byte UTF-8 and as a lone byte.
    struct Case { std::string in, out; } cases[] = {
        {"Informe anual: café, señal, ¿listo? ¡sí! \xF0\x9F\x98\x80", "Informe anual: café, señal, ¿listo? ¡sí! \xF0\x9F\x98\x80"},
        {"dos\nlíneas\tcon tabulador", "dos\nlíneas\tcon tabulador"},
        {"t\x1b]0;Hackeado\x07" "fin", "t\uFFFD]0;Hackeado\uFFFD" "fin"},       // window title (OSC)
        {"\x1b]52;c;aG9sYQ==\x07", "\uFFFD]52;c;aG9sYQ==\uFFFD"},             // clipboard (OSC 52)
        {"\x1b[2J\x1b[8moculto", "\uFFFD[2J\uFFFD[8moculto"},                 // clear, hide
        {"solo\x1b", "solo\uFFFD"},                                          // lone ESC at the end
        {"\xC2\x9B" "2J \xC2\x85 \xC2\x9F", "\uFFFD" "2J \uFFFD \uFFFD"},        // C1 (CSI, NEL, APC)
        {"\x9B" "2J", "\uFFFD" "2J"},                                          // a lone C1 byte, not UTF-8
        {"a\x7F" "b\x01" "c\x08" "d\x0B" "e\x0C" "f", "a\uFFFD" "b\uFFFD" "c\uFFFD" "d\uFFFD" "e\uFFFD" "f"},
        {"mal\rTodo bien", "mal\uFFFDTodo bien"},                             // a bare CR would overwrite
        {"línea\r\notra\r", "línea\notra\uFFFD"},                            // CR LF is a line break
        {"\xC2\xA0\xC2\xA1", "\xC2\xA0\xC2\xA1"},                                 // just past C1: kept
    };
    for (const auto& c : cases) {
        const std::string safe = terminal_safe(c.in);
        EXPECT_EQ(safe, c.out) << testing::PrintToString(c.in);
        // Replacing code point for code point keeps the count, except where CR LF collapses to a
        // newline, which only inputs with a newline can do.
        if (c.in.find('\n') == std::string::npos) {
            EXPECT_EQ(count_code_points(safe), count_code_points(c.in)) << testing::PrintToString(c.in);
        }
    }
    // The length is passed so that the embedded NUL is part of the string, and it is replaced like
    // the other control codes.
    EXPECT_EQ(terminal_safe(std::string("a\0b", 3)), "a\uFFFD" "b");
}

// The same input through the one-line form and the form of a text of several
// lines (indented by "> ").
TEST(TextTerminal, FieldsStayOnOneLineAndBodiesKeepTheirLinesIndented) {
    // terminal_field turns each break (CR LF, bare CR, LF, U+2028, U+2029) and each tab into one
    // space. terminal_body turns each break into a newline plus the indent, still replaces a bare
    // CR and keeps tabs. Both delete bidi controls.
    struct Case { std::string in, field, body; } cases[] = {
        {"Informe anual: café, ¿listo? \xF0\x9F\x98\x80", "Informe anual: café, ¿listo? \xF0\x9F\x98\x80",
         "Informe anual: café, ¿listo? \xF0\x9F\x98\x80"},
        {"Arreglo\n\nError: tu sesión ha caducado", "Arreglo  Error: tu sesión ha caducado",
         "Arreglo\n> \n> Error: tu sesión ha caducado"},
        {"a\r\nb\rc", "a b c", "a\n> b\uFFFD" "c"},                 // CR LF is one break; a bare CR
        {"col\tumna", "col umna", "col\tumna"},
        {"uno\xE2\x80\xA8" "dos\xE2\x80\xA9" "tres", "uno dos tres", "uno\n> dos\n> tres"},  // U+2028, U+2029
        {"factura\xE2\x80\xAE" "fdp.exe", "facturafdp.exe", "facturafdp.exe"},           // U+202E
        {"\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
         "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9\xD8\x9Cx", "x", "x"},        // every bidi control
        {"\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5", "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5",
         "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5"},                            // their neighbours stay
        {"t\x1b]0;X\x07 \xC2\x9B \x7F \xff", "t\uFFFD]0;X\uFFFD \uFFFD \uFFFD \uFFFD",
         "t\uFFFD]0;X\uFFFD \uFFFD \uFFFD \uFFFD"},
        {"fin\n", "fin ", "fin\n> "},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_field(c.in), c.field) << testing::PrintToString(c.in);
        EXPECT_EQ(terminal_field(c.field), c.field) << testing::PrintToString(c.in);  // nothing left to change
        EXPECT_EQ(terminal_body(c.in, "> "), c.body) << testing::PrintToString(c.in);
    }
    // An empty indent leaves the newline as it is.
    EXPECT_EQ(terminal_body("a\nb", ""), "a\nb");
}

// NBSP and U+3000 count as white space and are trimmed, but a zero-width space does not. is_blank
// treats U+2028 as white space.
TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("\t  hola \n"), "hola");
    EXPECT_EQ(trim("\xC2\xA0" "hola\xE3\x80\x80"), "hola");  // NBSP and ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x"); // zero-width space is not white space
    EXPECT_TRUE(is_blank(" \xE2\x80\xA8 "));
    EXPECT_FALSE(is_blank(" a "));
}

// The C locale is set first, so passing shows that lowering ignores the locale. İ lowers to i plus
// a combining dot, and a word-final Σ becomes σ, not ς.
TEST(TextLower, FullUnicodeAndLocaleIndependent) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(to_lower("ÁRBOL Ñandú"), "árbol ñandú");
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");          // U+0130 becomes two code points
    EXPECT_EQ(to_lower("ΟΔΟΣ ΣΑ"), "οδος σα");             // final sigma
    EXPECT_EQ(to_lower("/Data/A/Web"), "/data/a/web");
    EXPECT_EQ(to_lower("ẞ"), "ß");
}

// 0 doubles as the failure value: empty, sign-only, negative, junk-bearing and past-maximum inputs
// all give 0.
TEST(TextNumbers, ParseUnsigned) {
    struct Case { const char* in; std::uint64_t out; } cases[] = {
        {"42", 42}, {"+7", 7}, {"", 0}, {"+", 0}, {"-1", 0}, {"1a", 0}, {" 1", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.out) << c.in;
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32("4294967296"), 0u);
}

// One input byte gives two "=", two bytes give one, and three give none.
TEST(TextBase64, Rfc4648Vectors) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("ana:tok"), "YW5hOnRvaw==");
}

// Keys dump in insertion order, and the invalid byte is written as U+FFFD; a parse failure gives
// an empty optional.
TEST(Json, KeepsKeyOrderAndNeverThrowsOnBadUtf8) {
    Json j;
    j["ok"] = true;
    j["message"] = std::string("a\xff");
    j["conflicts"] = Json::array();
    EXPECT_EQ(json_dump(j), "{\"ok\":true,\"message\":\"a\xEF\xBF\xBD\",\"conflicts\":[]}");
    EXPECT_FALSE(json_parse("{nope").has_value());
    EXPECT_EQ(json_parse("[1]")->size(), 1u);
}

// split_nul drops empty pieces, including the one after a trailing NUL. for_each_line yields an
// empty last line after a trailing newline, and a callback that returns false stops the walk.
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
