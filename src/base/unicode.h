#pragma once
// Unicode on UTF-8 text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::unicode {

// The white-space set: tab, LF, VT, FF, CR, U+001C..U+001F, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. A BOM is not white space.
bool is_space(char32_t c);

// Strips that white space from both ends of UTF-8 text.
std::string strip(std::string_view text);

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// One step of UTF-8 decoding at byte `i` (i < bytes.size()), by ICU's decoder: a
// character and its length, or, for bytes that are not UTF-8, the maximal invalid subpart
// that one U+FFFD stands for, with code point U+DC00 plus its first byte.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};
Decoded decode_at(std::string_view bytes, std::size_t i);

// UTF-8 with each invalid sequence replaced by one U+FFFD (one per maximal invalid
// subpart, as ICU's converters and web browsers count them):
//   utf8_with_replacement("a\xF0\x9F\x98b\xFF") == "a\uFFFDb\uFFFD"
std::string utf8_with_replacement(std::string_view bytes);

// Decodes UTF-8 into code points; a byte that is not part of a valid sequence becomes
// U+DC80..U+DCFF (so it can be shown, compared and encoded back unchanged).
std::u32string decode_lossless(std::string_view bytes);
// Encodes code points to UTF-8; U+DC80..U+DCFF go back to the single raw byte.
std::string encode_lossless(std::u32string_view text);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Full Unicode lower- and upper-casing (ICU, root locale): lower() for the file-list
// sort, upper("ß") == "SS" for the file-type text. Bytes that are not UTF-8 pass through
// unchanged and the text around them is still cased: upper("\xC3\xA9\xFF") == "\xC3\x89\xFF".
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// Two-letter general category ("Lu", "Cc", "Zs", ...).
std::string general_category(char32_t c);
// Printable means not of category C* or Z*, the ASCII space excepted.
bool is_printable(char32_t c);

// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view text);
// Code-point slice [start, stop), clamped like a text slice.
std::string slice(std::string_view text, std::size_t start, std::size_t stop);

// Percent-decoding of a URL component: "%XX" sequences become bytes, "+" stays "+", a
// "%" not followed by two hex digits stays; the bytes are then read as UTF-8 with every
// undecodable sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string percent_decode(std::string_view text);

// Percent-decoding to raw bytes, for a request target: nothing when a "%" is not followed
// by two hex digits; the bytes are left as they are (no UTF-8 check, no replacement).
std::optional<std::string> percent_decode_raw(std::string_view text);

}  // namespace base::unicode
