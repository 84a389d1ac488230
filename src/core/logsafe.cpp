#include "core/logsafe.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace core::logsafe {
namespace {

// The secret parameter names. No name is a prefix of another (in any letter case), so
// the first one that matches is the only one that can.
constexpr std::array<std::string_view, 9> SECRETS = {
    "access_token", "id_token", "refresh_token", "resetPassCode", "oid",
    "code",         "otp",      "hotp",          "password",
};

constexpr std::string_view MASK = "***";

// The scan walks the UTF-8 bytes once, decoding as it goes; the whole log passes
// through here at every start, so it keeps no per-character tables. A byte that is not
// part of a valid sequence stands alone as U+DC80..U+DCFF: neither a word character
// nor white space nor a quote.
struct CodePoint {
    char32_t c;
    std::size_t len;
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

CodePoint decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1};
    const CodePoint invalid{static_cast<char32_t>(0xDC00 + b0), 1};
    const std::size_t left = s.size() - pos;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !continuation(at(1))) return invalid;
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return invalid;
        unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (at(1) < lo || at(1) > hi || !continuation(at(2))) return invalid;
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return invalid;
        unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (at(1) < lo || at(1) > hi || !continuation(at(2)) || !continuation(at(3))) return invalid;
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                      (at(3) & 0x3F)),
                4};
    }
    return invalid;
}

// Letters and digits of any script, and the underscore: a name glued to one of them is
// the tail of a longer word (xcode, my_code, 1code), not a parameter.
bool is_word(char32_t c) {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F);
    return base::unicode::is_space(c);
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Case-insensitive comparison with one character of a name, by simple Unicode case
// mapping: besides the ASCII pair, U+0130 and U+0131 count as i, U+017F as s and the
// Kelvin sign as k.
bool char_matches(char32_t c, char name_char) {
    bool letter = (name_char >= 'a' && name_char <= 'z') || (name_char >= 'A' && name_char <= 'Z');
    if (!letter) return c == static_cast<unsigned char>(name_char);
    char lower = (name_char >= 'A' && name_char <= 'Z') ? static_cast<char>(name_char + 32) : name_char;
    if (c < 0x80) {
        char32_t folded = (c >= U'A' && c <= U'Z') ? c + 32 : c;
        return folded == static_cast<unsigned char>(lower);
    }
    switch (lower) {
        case 'i': return c == 0x0130 || c == 0x0131;
        case 's': return c == 0x017F;
        case 'k': return c == 0x212A;
        default: return false;
    }
}

// Byte offset just behind the secret name that starts at pos, if one does.
std::optional<std::size_t> secret_name_end(std::string_view s, std::size_t pos) {
    for (std::string_view name : SECRETS) {
        std::size_t p = pos;
        bool matched = true;
        for (char name_char : name) {
            if (p >= s.size()) {
                matched = false;
                break;
            }
            CodePoint cp = decode_at(s, p);
            if (!char_matches(cp.c, name_char)) {
                matched = false;
                break;
            }
            p += cp.len;
        }
        if (matched) return p;
    }
    return std::nullopt;
}

// How far a name=value value runs: in text, up to an ampersand, number sign, white space
// or quote; in a callback URL, as its parameter parser reads it, up to an ampersand or
// number sign only (a blank or quote in a URL is part of the value the page receives).
enum class Values { Text, Url };

bool ends_url_value(char32_t c, Values values) {
    if (c == U'&' || c == U'#') return true;
    return values == Values::Text && (c == U'\'' || c == U'"' || is_space(c));
}

// name=value: at a word boundary, a secret name, "=", then one or more characters up
// to the end of the value.
std::string mask_url_form(std::string_view s, Values values = Values::Text) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    bool after_word = false;
    while (i < s.size()) {
        CodePoint cur = decode_at(s, i);
        if (!after_word && is_word(cur.c)) {
            if (auto name_end = secret_name_end(s, i); name_end && *name_end < s.size() && s[*name_end] == '=') {
                std::size_t value_end = *name_end + 1;
                char32_t last = U'=';
                while (value_end < s.size()) {
                    CodePoint v = decode_at(s, value_end);
                    if (ends_url_value(v.c, values)) break;
                    last = v.c;
                    value_end += v.len;
                }
                if (value_end > *name_end + 1) {
                    out.append(s.substr(copied, *name_end - copied));
                    out += '=';
                    out += MASK;
                    copied = i = value_end;
                    after_word = is_word(last);
                    continue;
                }
            }
        }
        after_word = is_word(cur.c);
        i += cur.len;
    }
    out.append(s.substr(copied));
    return out;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        CodePoint cp = decode_at(s, pos);
        if (!is_space(cp.c)) break;
        pos += cp.len;
    }
    return pos;
}

// Byte offset just behind the closing quote of the value whose opening quote stands at
// open; nothing when no unescaped closing quote comes before the line ends. A backslash
// takes the next character (never a line feed) into the value with it. Quotes, line
// feeds and backslashes are ASCII, so the bytes of other characters never look like one.
std::optional<std::size_t> quoted_value_end(std::string_view s, std::size_t open) {
    const char quote = s[open];
    std::size_t j = open + 1;
    while (j < s.size()) {
        char ch = s[j];
        if (ch == quote) return j + 1;
        if (ch == '\n') return std::nullopt;
        if (ch == '\\') {
            if (j + 1 >= s.size() || s[j + 1] == '\n') return std::nullopt;
            j += 2;
        } else {
            ++j;
        }
    }
    return std::nullopt;
}

// Offset of the value's opening quote when a quoted-key prefix starts at the quote at
// pos: quote, secret name, quote, white space (line breaks too), colon, white space.
std::optional<std::size_t> map_value_open(std::string_view s, std::size_t pos) {
    auto name_end = secret_name_end(s, pos + 1);
    if (!name_end || *name_end >= s.size() || !is_quote(s[*name_end])) return std::nullopt;
    std::size_t k = skip_space(s, *name_end + 1);
    if (k >= s.size() || s[k] != ':') return std::nullopt;
    k = skip_space(s, k + 1);
    if (k >= s.size() || !is_quote(s[k])) return std::nullopt;
    return k;
}

// 'name': 'value' with either quote around the name and a value that ends at the first
// unescaped repetition of its own opening quote on the same line.
std::string mask_map_form(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while ((i = s.find_first_of("'\"", i)) != std::string_view::npos) {
        if (auto open = map_value_open(s, i)) {
            if (auto end = quoted_value_end(s, *open)) {
                out.append(s.substr(copied, *open + 1 - copied));
                out += MASK;
                out += s[*open];
                copied = i = *end;
                continue;
            }
        }
        ++i;
    }
    out.append(s.substr(copied));
    return out;
}

std::string mask(std::string_view s, Values values) { return mask_map_form(mask_url_form(s, values)); }

// Deeper than any chain of link-wrapping redirects re-encodes a link; a text still
// decoding after this many passes is built to hide something.
constexpr int MAX_DEPTH = 64;
constexpr std::string_view TOO_DEEP = "<text percent-encoded more than 64 levels deep, not shown>";

// A decoded control character could start a new, unstamped log line (or a forged one) in
// a URL; it is shown encoded again. In text, the white-space ones stay, as redact leaves
// them: they end values there, and encoded they would join the next word to a masked value.
std::string encode_controls(std::string_view s, Values values) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = values == Values::Text && is_space(b);
        if ((b < 0x20 || b == 0x7F) && !keep) {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Masks at the depth given and at every depth of percent-decoding below it: each depth
// is decoded from the depth above after that one was masked, so a value whose "="
// appears only after some passes is masked at the depth where it appears, with every
// separator that was still encoded there counted as part of it. The text comes back
// decoded `shown_passes` times (fewer once decoding changes nothing), and further down to
// the deepest depth that held a secret: below that, decoding reveals nothing.
std::string mask_every_depth(std::string_view text, Values values, int shown_passes) {
    std::vector<std::string> depths;
    depths.push_back(mask(text, values));
    int deepest_secret = 0;
    while (true) {
        std::string decoded = base::unicode::percent_decode(depths.back());
        if (decoded == depths.back()) break;
        if (static_cast<int>(depths.size()) > MAX_DEPTH) return std::string(TOO_DEEP);
        std::string masked = mask(decoded, values);
        if (masked != decoded) deepest_secret = static_cast<int>(depths.size());
        depths.push_back(std::move(masked));
    }
    const int last = static_cast<int>(depths.size()) - 1;
    const int shown = std::max(std::min(std::max(shown_passes, 0), last), deepest_secret);
    if (shown == 0) return std::move(depths.front());
    // Decoded text is shown with its control characters encoded again. A line break
    // written as %0A no longer ends a quoted value, so a value that the break cut short at
    // this depth may now run on to a later quote: the shown form is masked as it stands.
    return mask(encode_controls(depths[static_cast<std::size_t>(shown)], values), values);
}

// What a line shows must be settled: masking it again finds nothing more. Showing a depth
// can move where its values end (a control character written as %XX no longer ends one,
// and a masked value no longer holds the line break that ended the value before it), so
// the shown form goes through again until nothing changes. Each round only masks more or
// shows a deeper depth, so few rounds are ever needed.
std::string settled(std::string_view text, Values values, int shown_passes) {
    std::string out = mask_every_depth(text, values, shown_passes);
    if (out == text) return out;  // nothing masked or decoded: the next round is this one
    for (int round = 0; round < MAX_DEPTH; ++round) {
        std::string again = mask_every_depth(out, values, 0);
        if (again == out) return out;
        out = std::move(again);
    }
    return std::string(TOO_DEEP);
}

}  // namespace

std::string redact(std::string_view msg) {
    return mask(msg, Values::Text);
}

std::string redact_encoded(std::string_view text) { return settled(text, Values::Text, 0); }

std::string redact_url(std::string_view url, int shown_passes) { return settled(url, Values::Url, shown_passes); }

}  // namespace core::logsafe
