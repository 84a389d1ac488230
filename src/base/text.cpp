/*
 * Text helpers for display and transport. quoted decodes text losslessly into code points and
 * escapes quotes, controls and non-printable characters, using base::unicode for decoding,
 * printability and UTF-8 output. percent_encode escapes bytes one at a time. split and split_lines
 * cut text on a separator or on line boundaries. replace_all substitutes text, and the ASCII case
 * helpers leave every byte outside A-Z or a-z untouched.
 */
#include "base/text.h"

#include "base/unicode.h"

namespace base {

namespace {

// Writes the digits most significant first, in lower case. For example, value 0x1F with 2 digits
// gives '1' at shift 4, then 'f' at shift 0.
void append_hex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex_digit((value >> shift) & 0xF));
}

void append_escaped(std::string& out, char32_t c) {
    if (c <= 0xFF) {
        out += "\\x";
        append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
        out += "\\u";
        append_hex(out, c, 4);
    } else {
        out += "\\U";
        append_hex(out, c, 8);
    }
}

}  // namespace

char hex_digit(unsigned value, bool upper) {
    static constexpr char lower_digits[] = "0123456789abcdef";
    static constexpr char upper_digits[] = "0123456789ABCDEF";
    // Masking with 0xF keeps the index inside the table whatever the value, so 17 yields '1'.
    return (upper ? upper_digits : lower_digits)[value & 0xF];
}

bool is_url_unreserved(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Bytes are judged one at a time, so a multi-byte UTF-8 character is encoded byte by byte. The
// reserve is only a lower bound, because each escaped byte takes three.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte)) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (keep(b)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex_digit(b >> 4, true));
            out.push_back(hex_digit(b & 0xF, true));
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    const std::u32string code_points = unicode::decode_lossless(text);
    const bool has_single = code_points.find(U'\'') != std::u32string::npos;
    const bool has_double = code_points.find(U'"') != std::u32string::npos;
    // For example, it's is shown as "it's". A text holding both kinds of quote uses single quotes
    // and escapes each '.
    const char32_t quote = has_single && !has_double ? U'"' : U'\'';
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(static_cast<char>(quote));
    for (char32_t c : code_points) {
        if (c == quote || c == U'\\') {
            out.push_back('\\');
            // The cast is exact, because the quote and the backslash are both ASCII.
            out.push_back(static_cast<char>(c));
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            append_escaped(out, c);
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (unicode::is_printable(c)) {
            unicode::append_utf8(out, c);
        } else {
            append_escaped(out, c);
        }
    }
    out.push_back(static_cast<char>(quote));
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += base::quoted(items[i]);
    }
    out += "]";
    return out;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
    std::vector<std::string> pieces;
    // An empty separator gives the whole text as one piece, so "" yields {""}.
    if (sep.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        // For example, split("a,,b", ",") gives "a", "", "b". A separator at the end leaves an
        // empty last piece.
        pieces.emplace_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    // Records the line that ends at i, then skips boundary_size bytes of boundary.
    const auto cut = [&](std::size_t boundary_size) {
        lines.emplace_back(text.substr(start, i - start));
        i += boundary_size;
        start = i;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Returns 0 past the end. No boundary test matches 0, so a truncated sequence at the end
        // is never read beyond the text.
        const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (c == '\r') {
            // \r\n is one boundary, so "a\r\nb" gives {"a", "b"} with no empty line between them.
            cut(next(1) == '\n' ? 2 : 1);
        } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
            cut(1);
        } else if (c == 0xC2 && next(1) == 0x85) {
            cut(2);  // U+0085
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            cut(3);  // U+2028, U+2029
        } else {
            ++i;
        }
    }
    // Only a non-empty remainder is added, so a text ending in a boundary has no empty last line.
    // "\n\n" still gives {"", ""}.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // Searching resumes in the input after the match, never in the output. So "aaa" with "aa"
    // replaced by "b" gives "ba".
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start)).append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

namespace {
// Only ASCII letters change, so the bytes of UTF-8 sequences (all 0x80 or above) stay intact.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// Compares byte by byte with ASCII letters folded to lower case. An empty prefix matches any text.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower_char(text[i]) != ascii_lower_char(prefix[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper_char(c);
    return out;
}

}  // namespace base
