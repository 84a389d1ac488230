#pragma once
// The release tooling's two steps on the project file's version line: the next patch
// version, and the line rewritten. Nothing in the program changes its own version, so this
// lives with the tests; it finds the line as the program reads it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "internal/version.h"
#include "platform/os.h"

namespace test_support {

namespace version_bump_detail {

// An integer as the tooling writes one: surrounding white space, an optional sign, digits
// with single underscores between them. The digits without leading zeros.
inline std::optional<std::string> parse_decimal(std::string_view raw, bool& negative) {
    std::string text = base::unicode::strip(raw);
    std::string_view s = text;
    negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    bool last_was_digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            digits += c;
            last_was_digit = true;
        } else if (c == '_' && last_was_digit) {
            last_was_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || !last_was_digit) return std::nullopt;
    std::size_t nonzero = digits.find_first_not_of('0');
    return nonzero == std::string::npos ? std::string("0") : digits.substr(nonzero);
}

// On decimal digit strings without leading zeros, so no part ever overflows.
inline std::string add_one(std::string digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

inline std::string subtract_one(std::string digits) {  // digits > 0
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '0') {
            --digits[i];
            break;
        }
        digits[i] = '9';
    }
    std::size_t nonzero = digits.find_first_not_of('0');
    return nonzero == std::string::npos ? std::string("0") : digits.substr(nonzero);
}

}  // namespace version_bump_detail

// The version with its last dot-separated part increased by one: 1.4.09 -> 1.4.10.
// ValueError when that part is not a decimal integer or the version has no dot.
inline std::string bump_patch(std::string_view version) {
    namespace d = version_bump_detail;
    std::size_t dot = version.rfind('.');
    if (dot == std::string_view::npos) {
        throw base::ValueError("version " + base::quoted(version) + " has no dot-separated part");
    }
    std::string_view head = version.substr(0, dot);
    std::string_view last = version.substr(dot + 1);
    bool negative = false;
    std::optional<std::string> digits = d::parse_decimal(last, negative);
    if (!digits) {
        throw base::ValueError("invalid literal for int() with base 10: " + base::quoted(last));
    }
    std::string next;
    if (!negative || *digits == "0") {
        next = d::add_one(*digits);
    } else {
        std::string magnitude = d::subtract_one(*digits);
        next = magnitude == "0" ? magnitude : "-" + magnitude;
    }
    return std::string(head) + "." + next;
}

// Replaces the project file's `version = "..."` by `version = "<version>"`, keeping the
// rest of the file. Throws as version::read; the file is untouched when the check fails.
inline void write_version(std::string_view version, const std::filesystem::path& path) {
    const std::u32string text = version::detail::read_text(path);
    const version::detail::Line line = version::detail::version_line(text);

    const std::u32string_view view(text);
    std::string result = base::unicode::encode_lossless(view.substr(0, line.start));
    result += "version = \"";
    result += version;
    result += '"';
    result += base::unicode::encode_lossless(view.substr(line.value_end + 1));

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
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) base::OSError::raise_errno(ec.value(), path.string());
    // The project file keeps its own permissions and owner across the replace.
    base::files::write_replace_keeping_attributes(real, result);
}

}  // namespace test_support
