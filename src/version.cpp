/*
 * Reads the version from a project file. The bytes must be valid UTF-8; line breaks are normalised
 * to "\n", the text is decoded to code points, and it is scanned for version assignments that
 * start a line. Exactly one must be found, and its quoted value is re-encoded to UTF-8. read
 * chains read_text, version_line and the slice of the value.
 */
#include "version.h"

#include <optional>
#include <string_view>
#include <vector>

#include "internal/version.h"
#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"

namespace version {
namespace {

constexpr std::string_view PROJECT_FILE = "project.toml";
constexpr std::u32string_view KEY = U"version";

// A version line: at a line start, the word version in lower case, white space (line
// breaks included), "=", white space, and a double-quoted value without double quotes.
std::optional<detail::Line> match_at(const std::u32string& text, std::size_t pos) {
    // Trace for `version = "1.2.0"` at 0: the key ends at 7, "=" is at 8, the quote at 10, the
    // value starts at 11 and the closing quote is at 16, giving Line{0, 11, 16}. Without a closing
    // quote there is no match.
    if (text.compare(pos, KEY.size(), KEY) != 0) return std::nullopt;
    std::size_t i = pos + KEY.size();
    while (i < text.size() && base::unicode::is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != U'=') return std::nullopt;
    ++i;
    while (i < text.size() && base::unicode::is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != U'"') return std::nullopt;
    std::size_t value_start = ++i;
    while (i < text.size() && text[i] != U'"') ++i;
    if (i >= text.size()) return std::nullopt;
    return detail::Line{pos, value_start, i};
}

std::vector<detail::Line> find_all(const std::u32string& text) {
    std::vector<detail::Line> found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Only the text start or a position right after "\n" is tried, so indented lines never
        // match. After a match the scan resumes past the closing quote, so the value is not
        // rescanned.
        if (pos == 0 || text[pos - 1] == U'\n') {
            if (auto m = match_at(text, pos)) {
                found.push_back(*m);
                pos = m->value_end + 1;
                continue;
            }
        }
        ++pos;
    }
    return found;
}

}  // namespace

namespace detail {

Line version_line(const std::u32string& text) {
    std::vector<Line> found = find_all(text);
    // Both no line and several lines throw, and the message carries the count.
    if (found.size() != 1) {
        throw base::ValueError("expected exactly one top-level `version = \"...\"` line in " +
                               std::string(PROJECT_FILE) + ", found " +
                               base::numbers::integer(static_cast<std::uint64_t>(found.size())));
    }
    return found.front();
}

std::u32string read_text(const std::filesystem::path& path) {
    std::string bytes = base::files::read_all(path);
    if (!base::unicode::is_valid_utf8(bytes)) {
        throw base::ValueError("'utf-8' codec can't decode " + base::quoted(path.string()));
    }
    std::u32string raw = base::unicode::decode_lossless(bytes);
    std::u32string text;
    text.reserve(raw.size());
    // "\r\n" and a lone "\r" both become "\n": "a\r\nb\rc" becomes "a\nb\nc", so the line-start
    // test sees only one kind of break.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == U'\r') {
            text += U'\n';
            if (i + 1 < raw.size() && raw[i + 1] == U'\n') ++i;
        } else {
            text += raw[i];
        }
    }
    return text;
}

// The path is relative, so it resolves against the working directory unless a caller joins it to a
// folder.
std::filesystem::path default_path() { return std::string(PROJECT_FILE); }

}  // namespace detail

std::string read(const std::optional<std::filesystem::path>& path) {
    const std::u32string text = detail::read_text(path ? *path : detail::default_path());
    const detail::Line line = detail::version_line(text);
    // The value_end − value_start code points between the quotes: 16 − 11 = 5 gives "1.2.0".
    const std::u32string_view value = std::u32string_view(text).substr(line.value_start, line.value_end - line.value_start);
    return base::unicode::encode_lossless(value);
}

}  // namespace version
