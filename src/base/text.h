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

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);

}  // namespace base
