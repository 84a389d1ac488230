/*
 * UTF-8 utilities built on one decoding step, decode_at. ICU's decoder reports either a character
 * or the maximal invalid subpart there, and the other functions choose how to treat invalid bytes.
 * utf8_with_replacement turns each invalid subpart into one U+FFFD. decode_lossless, length and
 * slice count each invalid byte on its own, and decode_lossless maps such a byte to U+DC80..U+DCFF
 * so that encode_lossless can restore it. Case mapping round-trips through UTF-16 so that those
 * bytes survive ICU unchanged. Percent decoding resolves escapes within ASCII runs and then
 * repairs the result with utf8_with_replacement.
 */
#include "base/unicode.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/error.h"

namespace base::unicode {

Decoded decode_at(std::string_view bytes, std::size_t i) {
    // At most four bytes make a character: the window keeps ICU's int32_t offsets small
    // whatever the text's length.
    const char* at = bytes.data() + i;
    // bytes.size() - i needs i < bytes.size(), the precondition stated in the header.
    const int32_t window = static_cast<int32_t>(std::min<std::size_t>(bytes.size() - i, 4));
    int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(at, used, window, c);
    // used covers the whole maximal invalid subpart. For example, "\xF0\x9F\x98b" at 0 gives
    // length 3 and code point U+DCF0.
    if (c < 0) return {0xDC00u + static_cast<unsigned char>(*at), static_cast<std::size_t>(used), false};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(used), true};
}

std::string utf8_with_replacement(std::string_view bytes) {
    // Valid input is copied as it stands, without decoding it step by step.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_at(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            append_utf8(out, 0xFFFD);
        }
        // Stepping by the subpart length is what makes one U+FFFD stand for the whole subpart.
        i += d.length;
    }
    return out;
}

bool is_space(char32_t c) {
    switch (c) {
        // This is the set listed in the header. U+FEFF is absent, so a BOM is kept.
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Byte offsets of the first and one past the last non-space code point.
std::size_t first_non_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        // An invalid byte stops the scan, because it never counts as white space.
        if (!d.valid || !is_space(d.code_point)) break;
        i += d.length;
    }
    return i;
}

std::size_t end_of_non_space(std::string_view text) {
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        // An invalid byte is never white space; each such byte stands alone.
        const std::size_t step = d.valid ? d.length : 1;
        // end ends up just past the last non-space unit, so trailing white space is left out.
        if (!d.valid || !is_space(d.code_point)) end = i + step;
        i += step;
    }
    return end;
}

}  // namespace

std::string strip(std::string_view text) {
    const std::size_t begin = first_non_space(text);
    // For all-space text, begin is text.size() and end_of_non_space gives 0. The max makes the
    // result empty instead of a negative length.
    const std::size_t end = std::max(begin, end_of_non_space(text));
    return std::string(text.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes are always valid, so they skip the decoder.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::u32string decode_lossless(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto d = decode_at(bytes, i);
        if (d.valid) {
            out.push_back(d.code_point);
            i += d.length;
        } else {
            // Each invalid byte becomes its own code point, unlike decode_at's subpart length. For
            // example, "\xF0\x9F\x98" gives U+DCF0 U+DC9F U+DC98, and each one encodes back to its
            // byte.
            out.push_back(0xDC00u + static_cast<unsigned char>(bytes[i]));
            i += 1;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // The form is chosen by range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
    // otherwise four. For example, U+00E9 gives C3 A9.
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

std::string encode_lossless(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Bytes below 0x80 always decode as valid, so only U+DC80..U+DCFF can stand for a raw
        // byte. U+DCFF becomes 0xFF.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            // Other surrogates never come from decoding bytes; they have no UTF-8 form.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMapping mapping) {
    const std::u32string code_points = decode_lossless(text);
    // UTF-16 by hand: ICU's converters would reject the lone surrogates that carry
    // undecodable bytes, while its case mapping leaves them as they are.
    std::u16string utf16;
    utf16.reserve(code_points.size());
    for (char32_t c : code_points) {
        // Supplementary code points become a surrogate pair. The lone surrogates carrying raw
        // bytes go in as single units.
        if (c >= 0x10000) {
            utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
            utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            utf16.push_back(static_cast<char16_t>(c));
        }
    }
    // The first guess leaves 16 units of room, because case mapping can lengthen text (ß becomes
    // SS).
    std::u16string mapped(utf16.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = mapping(reinterpret_cast<UChar*>(mapped.data()),
                                       static_cast<int32_t>(mapped.size()),
                                       reinterpret_cast<const UChar*>(utf16.data()),
                                       static_cast<int32_t>(utf16.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow, ICU returns the length it needs. The buffer is resized to that length
            // and the call is made once more.
            mapped.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) throw RuntimeError("case mapping failed");
        mapped.resize(static_cast<std::size_t>(n));
        break;
    }
    std::u32string result;
    result.reserve(mapped.size());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        const char16_t unit = mapped[i];
        // Valid pairs are rejoined. Unpaired units, such as U+DCxx from raw bytes, are kept as
        // they are, so encode_lossless turns them back into the original bytes.
        if (U16_IS_LEAD(unit) && i + 1 < mapped.size() && U16_IS_TRAIL(mapped[i + 1])) {
            result.push_back(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(unit, mapped[i + 1])));
            ++i;
        } else {
            result.push_back(unit);
        }
    }
    return encode_lossless(result);
}

}  // namespace

std::string lower(std::string_view text) { return map_case(text, u_strToLower); }

std::string upper(std::string_view text) { return map_case(text, u_strToUpper); }

std::string general_category(char32_t c) {
    // The order follows ICU's UCharCategory numbering, and the array is indexed by it.
    static constexpr const char* names[U_CHAR_CATEGORY_COUNT] = {
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
        "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    if (c > 0x10FFFF) return "Cn";
    const int8_t category = u_charType(static_cast<UChar32>(c));
    if (category < 0 || category >= U_CHAR_CATEGORY_COUNT) return "Cn";
    return names[category];
}

bool is_printable(char32_t c) {
    // Space is category Zs, so it needs its own exception.
    if (c == U' ') return true;
    if (c > 0x10FFFF) return false;
    const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // Any category under C (Cc, Cf, Cs, Co, Cn) or Z makes the character non-printable.
    return (mask & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        // An invalid byte counts one, matching decode_lossless, so length agrees with the size of
        // its result.
        i += d.valid ? d.length : 1;
        ++n;
    }
    return n;
}

std::string slice(std::string_view text, std::size_t start, std::size_t stop) {
    std::size_t index = 0;
    std::size_t i = 0;
    std::size_t begin = text.size();
    std::size_t end = text.size();
    while (i < text.size()) {
        // begin and end default to text.size(). So a start past the end gives an empty result, and
        // a stop past the end runs to the end. For example, "héllo" with [1, 3) gives begin 1 and
        // end 4 (é is two bytes), which is "él".
        if (index == start) begin = i;
        if (index == stop) {
            end = i;
            break;
        }
        const auto d = decode_at(text, i);
        i += d.valid ? d.length : 1;
        ++index;
    }
    // An empty or reversed range gives an empty result.
    if (start >= stop) return {};
    return std::string(text.substr(begin, std::max(begin, end) - begin));
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of one ASCII run with its %XX escapes resolved.
std::string unescape_run(std::string_view run) {
    std::string bytes;
    bytes.reserve(run.size());
    std::size_t copied = 0;
    for (std::size_t i = run.find('%'); i != std::string_view::npos; i = run.find('%', i + 1)) {
        // A % needs two hex digits after it; otherwise it stays literal, so "%4" is kept.
        if (i + 2 < run.size() && hex_value(run[i + 1]) >= 0 && hex_value(run[i + 2]) >= 0) {
            bytes.append(run.substr(copied, i - copied));
            bytes.push_back(static_cast<char>(hex_value(run[i + 1]) * 16 + hex_value(run[i + 2])));
            i += 2;
            // The next search starts just after the escape. So "%%41" keeps the first % and
            // decodes the second, giving "%A".
            copied = i + 1;
        }
    }
    bytes.append(run.substr(copied));
    return bytes;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    // Escapes are resolved within runs of ASCII only; anything else passes through as it
    // stands and ends the run, so an escape never pairs with a literal non-ASCII byte.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        const bool ascii = static_cast<unsigned char>(text[i]) < 0x80;
        while (j < text.size() && (static_cast<unsigned char>(text[j]) < 0x80) == ascii) ++j;
        const std::string_view run = text.substr(i, j - i);
        if (ascii && run.find('%') != std::string_view::npos) {
            // The decoded bytes are repaired: "%C3%A9" gives é, and "%FF" gives U+FFFD.
            out += utf8_with_replacement(unescape_run(run));
        } else {
            // Non-ASCII runs, and ASCII runs without %, are copied unchanged without validation.
            out.append(run);
        }
        i = j;
    }
    return out;
}

std::optional<std::string> percent_decode_raw(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(text[i]);
            continue;
        }
        // A truncated escape rejects the whole text. For example, "a%4" gives nothing.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return bytes;
}

}  // namespace base::unicode
