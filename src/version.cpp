#include "version.h"

#include <sys/stat.h>

#include <system_error>

#include "internal/version.h"
#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/os.h"

namespace version {
namespace {

constexpr std::string_view PROJECT_FILE = "project.toml";
constexpr std::u32string_view KEY = U"version";

struct Match {
    std::size_t start;        // the v of version
    std::size_t value_start;  // behind the opening quote
    std::size_t value_end;    // at the closing quote
};

// A version line: at a line start, the word version in lower case, white space (line
// breaks included), "=", white space, and a double-quoted value without double quotes.
std::optional<Match> match_at(const std::u32string& text, std::size_t pos) {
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
    return Match{pos, value_start, i};
}

std::vector<Match> find_all(const std::u32string& text) {
    std::vector<Match> found;
    std::size_t pos = 0;
    while (pos < text.size()) {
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

std::vector<Match> checked_matches(const std::u32string& text) {
    std::vector<Match> found = find_all(text);
    if (found.size() != 1) {
        throw base::ValueError("expected exactly one top-level `version = \"...\"` line in " +
                               std::string(PROJECT_FILE) + ", found " +
                               base::numbers::integer(static_cast<std::uint64_t>(found.size())));
    }
    return found;
}

// The file as text with every line-end convention read as a line feed.
std::u32string read_text(const std::filesystem::path& path) {
    std::string bytes = base::files::read_all(path);
    if (!base::unicode::is_valid_utf8(bytes)) {
        throw base::ValueError("'utf-8' codec can't decode " + base::quoted(path.string()));
    }
    std::u32string raw = base::unicode::decode_lossless(bytes);
    std::u32string text;
    text.reserve(raw.size());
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

std::string encode(std::u32string_view text) { return base::unicode::encode_lossless(text); }

std::filesystem::path chosen(const std::optional<std::filesystem::path>& path) {
    return path ? *path : detail::default_path();
}

}  // namespace

namespace detail {

std::vector<std::string> matches(std::string_view text) {
    std::u32string decoded = base::unicode::decode_lossless(text);
    std::vector<std::string> values;
    for (const Match& m : checked_matches(decoded)) {
        values.push_back(encode(std::u32string_view(decoded).substr(m.value_start, m.value_end - m.value_start)));
    }
    return values;
}

std::filesystem::path default_path() { return std::string(PROJECT_FILE); }

}  // namespace detail

std::string read(const std::optional<std::filesystem::path>& path) {
    std::u32string text = read_text(chosen(path));
    Match m = checked_matches(text).front();
    return encode(std::u32string_view(text).substr(m.value_start, m.value_end - m.value_start));
}

void write(std::string_view version, const std::optional<std::filesystem::path>& path) {
    const std::filesystem::path target = chosen(path);
    std::u32string text = read_text(target);
    Match m = checked_matches(text).front();

    std::u32string_view view(text);
    std::string result = encode(view.substr(0, m.start));
    result += "version = \"";
    result += version;
    result += '"';
    result += encode(view.substr(m.value_end + 1));

    if (platform::os() == platform::Os::Windows) {
        std::string crlf;
        for (char c : result) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        result = std::move(crlf);
    }
    // The replace renames a new file into place, which would turn a linked project file
    // into a copy and leave the real one behind; the real file is the one to replace.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(target, ec);
    if (ec) base::OSError::raise_errno(ec.value(), target.string());
    // The project file keeps its own permissions and owner across the replace.
    base::files::write_replace_keeping_attributes(real, result);
}

}  // namespace version
