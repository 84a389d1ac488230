#pragma once
// Text forms that several modules share.
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The quoted form of a text, as log lines and error descriptions show it: single quotes,
// or double quotes when the text holds ' and no "; backslash and the enclosing quote
// escaped; \t \n \r; other characters of the Unicode categories Other and Separator (the
// ASCII space excepted) as \xhh, \uhhhh or \Uhhhhhhhh in lower-case hex. Bytes that are
// not UTF-8 show as \udcXX, the way the system's own file-name decoding shows them.
// Call it qualified (base::quoted): for a std::string argument, argument-dependent lookup
// would otherwise prefer std::quoted from <iomanip>.
std::string quoted(std::string_view text);

// The quoted form of a list of texts: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items);

// Splits on every occurrence of sep (keeps empty pieces).
std::vector<std::string> split(std::string_view text, std::string_view sep);

// The lines of a text, split at every line boundary: \n, \r, \r\n, \v, \f, \x1c, \x1d,
// \x1e, U+0085, U+2028 and U+2029 (UTF-8). The boundaries are not kept; a text that ends
// with one has no empty last line, and "" has no lines. A byte that is not UTF-8 is never
// a boundary.
//   split_lines("a\r\nb\fc\n") == {"a", "b", "c"}
std::vector<std::string> split_lines(std::string_view text);

// `text` with every occurrence of `from` replaced by `to`, left to right, never
// rescanning what was put in. An empty `from` replaces nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The hex digit of a value 0..15: lower case, as digests, addresses and escapes show
// it, or upper case, as a URL's %XX writes it.
char hex_digit(unsigned value, bool upper = false);

// The unreserved characters of a URL (ASCII letters and digits, "-", ".", "_", "~"):
// they mean the same encoded or not, and need no encoding anywhere in one.
bool is_url_unreserved(unsigned char byte);

// `text` with every byte that `keep` refuses written as %XX in upper-case hex:
//   percent_encode("a b/\xC3\xA9", [](unsigned char b) { return is_url_unreserved(b) || b == '/'; })
//     == "a%20b/%C3%A9"
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte));

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
// Letter case of A-Z alone; every other byte stays (for protocol words, drive letters).
// Text shown to people is cased by base::unicode::lower/upper.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace base
