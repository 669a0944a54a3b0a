#pragma once
// Text helpers shared by every module. All of them are independent of the
// process locale: results must not change with LANG or LC_ALL.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nimbrel {

// Decodes bytes as UTF-8; each invalid sequence becomes U+FFFD (the maximal
// subpart rule, as WHATWG and most decoders do).
std::string utf8_lossy(std::string_view bytes);

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends (input is expected to be UTF-8).
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
// True when the text is empty once trimmed.
bool is_blank(std::string_view s);

// Full Unicode lower-casing (special cases such as U+0130 and the final sigma
// included), independent of the locale.
std::string to_lower(std::string_view s);

// Parses a decimal unsigned number; a leading "+" is accepted. Garbage, an
// empty text or an overflow gives 0.
std::uint64_t parse_u64(std::string_view s);
// The same for a 32-bit number: a value beyond 32 bits gives 0 too.
std::uint32_t parse_u32(std::string_view s);

// UTF-8 helpers.
std::u32string to_u32(std::string_view utf8);   // lossy
void append_utf8(std::string& out, char32_t c);
// Number of code points of a UTF-8 text.
std::size_t count_code_points(std::string_view utf8);
// The first `n` code points of a UTF-8 text.
std::string take_code_points(std::string_view utf8, std::size_t n);

// The text made harmless for a terminal, for text that others control
// (server answers, git output, repository files): every control character
// but line feed and tab (C0, DEL and C1 alike) and every invalid UTF-8
// sequence becomes U+FFFD, so an escape sequence is shown, never obeyed. A
// carriage return right before a line feed is dropped. Any other replacement
// is one code point for one, so a line keeps its count_code_points (and thus
// its column padding).
std::string terminal_safe(std::string_view text);

// The terminal-safe form of a one-line field (a title, a name, a branch, a
// file name, an error text): a line break (LF, CR, CR LF, U+2028, U+2029) or
// a tab becomes one space, so the field cannot start a line that poses as the
// program's own or shift a column; the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) are dropped, so nothing
// is shown in another order than it is stored. Every other control character
// and invalid sequence becomes U+FFFD as in terminal_safe.
std::string terminal_field(std::string_view text);

// The terminal-safe form of a text of several lines (a log, a file's lines):
// it keeps its lines (at LF, CR LF, U+2028 and U+2029, each written as LF)
// and its tabs, and every line after the first starts with `indent`, so none
// can pose as a line of the program's own. Bidirectional controls are
// dropped and other control characters replaced as in terminal_field.
std::string terminal_body(std::string_view text, std::string_view indent);

// Standard Base64 (RFC 4648 alphabet, padded).
std::string base64_encode(std::string_view bytes);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Splits NUL-terminated output (git's -z form) into its pieces; empty pieces
// are dropped.
std::vector<std::string> split_nul(std::string_view bytes);

// Calls `f` with each line of `text`, without its '\n'. Every '\n' ends a
// line, so a text ending in '\n' gives a last, empty line; an empty text gives
// one empty line. When `f` returns bool, false stops the walk.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (true) {
        const auto nl = text.find('\n');
        if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
            if (!f(text.substr(0, nl))) return;
        } else {
            f(text.substr(0, nl));
        }
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace nimbrel
