#include "core/logsafe.h"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>
#include <optional>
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

// The text as code points with the byte offset of each, so that everything outside a
// masked value is copied byte for byte (bytes that are not UTF-8 included).
struct Decoded {
    std::u32string cps;
    std::vector<std::size_t> offsets;  // one more than cps: the end offset last
};

std::size_t encoded_length(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    // Lone surrogates only ever stand for a single byte that was not UTF-8.
    if (c >= 0xDC80 && c <= 0xDCFF) return 1;
    if (c < 0x10000) return 3;
    return 4;
}

Decoded decode(std::string_view bytes) {
    Decoded d;
    d.cps = base::unicode::decode_lossless(bytes);
    d.offsets.reserve(d.cps.size() + 1);
    std::size_t off = 0;
    for (char32_t c : d.cps) {
        d.offsets.push_back(off);
        off += encoded_length(c);
    }
    d.offsets.push_back(off);
    return d;
}

// Letters and digits of any script, and the underscore: a name glued to one of them is
// the tail of a longer word (xcode, my_code, 1code), not a parameter.
bool is_word(char32_t c) {
    if (c == U'_') return true;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Case-insensitive comparison with one ASCII letter of a name, by simple Unicode case
// mapping: besides the ASCII pair, U+0130 and U+0131 count as i, U+017F as s and the
// Kelvin sign as k.
bool letter_matches(char32_t c, char lower) {
    if (c < 0x80) {
        char32_t folded = (c >= U'A' && c <= U'Z') ? c + 32 : c;
        return folded == static_cast<char32_t>(lower);
    }
    switch (lower) {
        case 'i': return c == 0x0130 || c == 0x0131;
        case 's': return c == 0x017F;
        case 'k': return c == 0x212A;
        default: return false;
    }
}

bool name_at(const std::u32string& cps, std::size_t pos, std::string_view name) {
    if (cps.size() - pos < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char n = name[i];
        bool letter = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
        if (letter) {
            char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n + 32) : n;
            if (!letter_matches(cps[pos + i], lower)) return false;
        } else if (cps[pos + i] != static_cast<char32_t>(n)) {
            return false;
        }
    }
    return true;
}

// End of the secret name starting at pos, if one does.
std::optional<std::size_t> secret_name_end(const std::u32string& cps, std::size_t pos) {
    for (std::string_view name : SECRETS) {
        if (name_at(cps, pos, name)) return pos + name.size();
    }
    return std::nullopt;
}

bool is_quote(char32_t c) { return c == U'\'' || c == U'"'; }

bool ends_url_value(char32_t c) {
    return c == U'&' || c == U'#' || is_quote(c) || base::unicode::is_space(c);
}

void copy_bytes(std::string& out, std::string_view bytes, const Decoded& d, std::size_t from,
                std::size_t to) {
    out.append(bytes.substr(d.offsets[from], d.offsets[to] - d.offsets[from]));
}

// name=value: at a word boundary, a secret name, "=", then one or more characters up
// to an ampersand, number sign, white space or quote.
std::string mask_url_form(std::string_view bytes) {
    Decoded d = decode(bytes);
    const std::u32string& c = d.cps;
    const std::size_t n = c.size();
    std::string out;
    out.reserve(bytes.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < n) {
        bool boundary = i == 0 || !is_word(c[i - 1]);
        if (boundary) {
            if (auto name_end = secret_name_end(c, i); name_end && *name_end < n && c[*name_end] == U'=') {
                std::size_t value_end = *name_end + 1;
                while (value_end < n && !ends_url_value(c[value_end])) ++value_end;
                if (value_end > *name_end + 1) {
                    copy_bytes(out, bytes, d, copied, *name_end);
                    out += '=';
                    out += MASK;
                    copied = i = value_end;
                    continue;
                }
            }
        }
        ++i;
    }
    copy_bytes(out, bytes, d, copied, n);
    return out;
}

// End of the quoted value whose opening quote stands at open, just behind its closing
// quote; nothing when no unescaped closing quote comes before the line ends. A
// backslash takes the next character (never a line feed) into the value with it.
std::optional<std::size_t> quoted_value_end(const std::u32string& c, std::size_t open) {
    const char32_t quote = c[open];
    std::size_t j = open + 1;
    while (j < c.size()) {
        char32_t ch = c[j];
        if (ch == quote) return j + 1;
        if (ch == U'\n') return std::nullopt;
        if (ch == U'\\') {
            if (j + 1 >= c.size() || c[j + 1] == U'\n') return std::nullopt;
            j += 2;
        } else {
            ++j;
        }
    }
    return std::nullopt;
}

// 'name': 'value' with either quote around the name, white space (line breaks too)
// around the colon, and a value that ends at the first unescaped repetition of its own
// opening quote on the same line.
std::string mask_map_form(std::string_view bytes) {
    Decoded d = decode(bytes);
    const std::u32string& c = d.cps;
    const std::size_t n = c.size();
    std::string out;
    out.reserve(bytes.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < n) {
        if (is_quote(c[i])) {
            auto name_end = secret_name_end(c, i + 1);
            if (name_end && *name_end < n && is_quote(c[*name_end])) {
                std::size_t k = *name_end + 1;
                while (k < n && base::unicode::is_space(c[k])) ++k;
                if (k < n && c[k] == U':') {
                    ++k;
                    while (k < n && base::unicode::is_space(c[k])) ++k;
                    if (k < n && is_quote(c[k])) {
                        if (auto end = quoted_value_end(c, k)) {
                            copy_bytes(out, bytes, d, copied, k + 1);
                            out += MASK;
                            out += static_cast<char>(c[k]);
                            copied = i = *end;
                            continue;
                        }
                    }
                }
            }
        }
        ++i;
    }
    copy_bytes(out, bytes, d, copied, n);
    return out;
}

}  // namespace

std::string redact(std::string_view msg) {
    return mask_map_form(mask_url_form(msg));
}

}  // namespace core::logsafe
