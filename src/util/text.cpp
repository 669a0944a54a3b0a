/*
 * Provides locale-free UTF-8 helpers built on one decoder, decode_one, so every walker treats
 * invalid bytes alike. Lower-casing first decodes to UTF-32, so the final-sigma rule can look at
 * neighbouring code points, and then consults the included tables of cased ranges, case-ignorable
 * ranges and lower-case mappings. The three terminal functions share one rewriting loop and differ
 * only in their per-byte fast-path test and in what each code point becomes. Number parsing,
 * Base64, affix tests and NUL splitting stand apart from the rest.
 */
#include "util/text.h"

#include <algorithm>
#include <limits>

namespace nimbrel {
namespace {

#include "util/lowercase_table.inc"

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; on an invalid sequence returns U+FFFD and
// advances over its maximal valid prefix (at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int need;
    char32_t cp;
    // lo and hi bound only the first continuation byte; the lead bytes E0, ED, F0 and F4 narrow
    // that range so overlong forms, surrogates and code points above U+10FFFF are rejected at the
    // first byte where they show.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else { ++i; return kReplacement; }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        // A sequence truncated by the end of the text yields one U+FFFD for all of its remaining
        // bytes.
        if (j >= s.size()) { i = j; return kReplacement; }
        const auto b = static_cast<unsigned char>(s[j]);
        const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        // The offending byte is not consumed, so it is decoded again as a possible lead byte; for
        // example, E2 82 41 gives U+FFFD and then 'A'.
        if (b < l || b > h) { i = j; return kReplacement; }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

// Binary search over inclusive [first, last] pairs, which must be sorted and must not overlap; n
// counts pairs, not values.
bool in_ranges(const char32_t (*table)[2], std::size_t n, char32_t c) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (c < table[mid][0]) hi = mid;
        else if (c > table[mid][1]) lo = mid + 1;
        else return true;
    }
    return false;
}

bool is_cased(char32_t c) { return in_ranges(kCased, std::size(kCased), c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, std::size(kCaseIgnorable), c); }

// Lower-bound search that needs kLower sorted by cp; null means c lower-cases to itself.
const LowerEntry* find_lower(char32_t c) {
    auto it = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                               [](const LowerEntry& e, char32_t v) { return e.cp < v; });
    if (it != std::end(kLower) && it->cp == c) return it;
    return nullptr;
}

// Final sigma: preceded by a cased letter and not followed by one, skipping
// case-ignorable characters on both sides.
bool is_final_sigma(const std::u32string& s, std::size_t i) {
    // Looks back past case-ignorable characters to the nearest other code point; if there is none,
    // or it is not cased, the sigma is not final.
    bool before = false;
    for (std::size_t j = i; j > 0; --j) {
        char32_t c = s[j - 1];
        if (is_case_ignorable(c)) continue;
        before = is_cased(c);
        break;
    }
    if (!before) return false;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        char32_t c = s[j];
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    // Only ignorable characters, or nothing, after the sigma also counts as final, as for the last
    // letter of a word at the end of the text.
    return true;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF cannot be encoded in UTF-8, so they are written as
    // U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(decode_one(s, i));
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    // Fast path: plain ASCII needs no work.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    // Otherwise every sequence is re-encoded: valid ones come back unchanged, and each invalid one
    // becomes the three bytes of U+FFFD.
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, decode_one(bytes, i));
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Besides the listed cases, only U+2000 to U+200A count as space, so U+200B is not
            // trimmed.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Decodes into a copy of the index, so a non-space code point stops the walk without being
        // consumed.
        std::size_t j = i;
        if (!is_unicode_space(decode_one(s, j))) break;
        i = j;
    }
    return std::string(s.substr(i));
}

std::string trim_end(std::string_view s) {
    // Walk forward remembering where the last non-space code point ended.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = decode_one(s, i);
        // At this point i is already past c, so end marks the byte after the last non-space code
        // point; for example, "a" followed by U+00A0 keeps just "a".
        if (!is_unicode_space(c)) end = i;
    }
    return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) {
    // An empty text is blank, while an invalid sequence decodes to U+FFFD, which is not a space
    // and so makes the text non-blank.
    for (std::size_t i = 0; i < s.size();)
        if (!is_unicode_space(decode_one(s, i))) return false;
    return true;
}

std::string to_lower(std::string_view s) {
    // Works on decoded code points so the final-sigma test can see neighbours; invalid bytes come
    // out as U+FFFD.
    std::u32string in = to_u32(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c < 0x80) {
            // ASCII is lowered by adding 32 to 'A' through 'Z', with no locale involved.
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        if (c == 0x3A3) {  // GREEK CAPITAL LETTER SIGMA
            // Capital sigma becomes final sigma U+03C2 at the end of a cased word, and sigma
            // U+03C3 everywhere else.
            append_utf8(out, is_final_sigma(in, i) ? 0x3C2 : 0x3C3);
            continue;
        }
        if (const LowerEntry* e = find_lower(c)) {
            // A mapping may expand to several code points; unused slots of to hold zero and are
            // skipped.
            for (char32_t t : e->to)
                if (t) append_utf8(out, t);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::uint64_t parse_u64(std::string_view s) {
    // Only one '+' is removed, so "+" alone or "++1" gives 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
        // The check runs before multiplying, so nothing wraps: 18446744073709551615 parses, but
        // 18446744073709551616 gives 0.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::uint32_t parse_u32(std::string_view s) {
    const std::uint64_t v = parse_u64(s);
    // Values above 4294967295 collapse to 0, exactly like garbage input.
    return v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    // Each decode_one call consumes at least one byte, so the loop ends and every invalid sequence
    // counts as one code point.
    for (std::size_t i = 0; i < s.size(); ++n) decode_one(s, i);
    return n;
}

std::string take_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) decode_one(s, i);
    // Cuts on a code point boundary as decode_one sees it, then replaces invalid sequences within
    // the kept prefix; an n of zero gives an empty text.
    return utf8_lossy(s.substr(0, i));
}

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The Unicode Bidi_Control characters.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

bool is_printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

// The text rewritten code point by code point for a terminal: `put` appends
// what each code point becomes. A CR LF pair is one line break and reaches
// `put` as its LF alone. Text made only of bytes `harmless` accepts is
// returned as it is.
template <class Harmless, class Put>
std::string rewrite_for_terminal(std::string_view s, Harmless harmless, Put put) {
    // The three callers' tests accept only ASCII bytes, so any byte of 0x80 or above forces the
    // decoding loop.
    if (std::all_of(s.begin(), s.end(), harmless)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // A lone CR is not skipped and reaches put as itself.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            ++i;
            continue;
        }
        put(out, decode_one(s, i));
    }
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view s) {
    return rewrite_for_terminal(
        s, [](char c) { return is_printable_ascii(c) || c == '\n' || c == '\t'; },
        [](std::string& out, char32_t c) {
            // Tab and LF pass unchanged; every other control character, including a lone CR,
            // becomes U+FFFD, one code point for one.
            append_utf8(out, is_control(c) && c != '\n' && c != '\t' ? kReplacement : c);
        });
}

std::string terminal_field(std::string_view s) {
    return rewrite_for_terminal(s, is_printable_ascii, [](std::string& out, char32_t c) {
        // A CR reaches this point only when it is not followed by LF; every kind of break becomes
        // exactly one space.
        if (c == '\n' || c == '\r' || c == '\t' || is_line_separator(c)) {
            out += ' ';
        } else if (!is_bidi_control(c)) {
            append_utf8(out, is_control(c) ? kReplacement : c);
        }
    });
}

std::string terminal_body(std::string_view s, std::string_view indent) {
    return rewrite_for_terminal(
        s, [&](char c) { return is_printable_ascii(c) || c == '\t' || (c == '\n' && indent.empty()); },
        [&](std::string& out, char32_t c) {
            if (c == '\n' || is_line_separator(c)) {
                out += '\n';
                out += indent;
            } else if (!is_bidi_control(c)) {
                // A lone CR is a control character, not a break, so it becomes U+FFFD.
                append_utf8(out, is_control(c) && c != '\t' ? kReplacement : c);
            }
        });
}

std::string base64_encode(std::string_view in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every 3 input bytes become 4 characters, rounded up, so 5 bytes reserve 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18) & 63]; out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63]; out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "="; for example, "M" becomes "TQ==".
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += alphabet[(v >> 18) & 63]; out += alphabet[(v >> 12) & 63]; out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63]; out += alphabet[(v >> 12) & 63]; out += alphabet[(v >> 6) & 63]; out += '=';
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

// Neither a trailing NUL nor doubled NULs add empty pieces; for example, "a\0\0b\0" gives "a" and
// "b".
std::vector<std::string> split_nul(std::string_view bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) parts.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace nimbrel
