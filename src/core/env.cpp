/*
 * Decides the environment name: the first non-blank BUILD_ENV found in the search folders wins
 * over the TAVLIN_ENV variable, which wins over "dev". A name from either source must match an
 * entry of ENVS exactly, or a ValueError names the source and the allowed values.
 */
#include "core/env.h"

#include <cstdlib>
#include <system_error>

#include "core/internal/env.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/os.h"

namespace core::env {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BUNDLED_SOURCE = "the bundled BUILD_ENV file";
constexpr std::string_view VARIABLE_SOURCE = "TAVLIN_ENV";

// Byte position of the first byte that does not start or continue a valid sequence.
std::size_t first_invalid_byte(std::string_view bytes) {
    // Steps one decoded sequence at a time; for bytes 61 FF 62 the first step is valid and the
    // second is not, giving 1. Returns the size when every sequence decodes.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const base::unicode::Decoded d = base::unicode::decode_at(bytes, pos);
        if (!d.valid) return pos;
        pos += d.length;
    }
    return pos;
}

[[noreturn]] void raise_decode_error(std::string_view bytes) {
    std::size_t pos = first_invalid_byte(bytes);
    std::string message = "'utf-8' codec can't decode byte 0x";
    // When no invalid byte is found, pos equals the size, so a zero byte is printed rather than
    // reading past the end.
    message += base::hash::to_hex(pos < bytes.size() ? bytes.substr(pos, 1) : std::string_view("\0", 1));
    message += " in position " + base::numbers::integer(static_cast<std::uint64_t>(pos)) +
               ": invalid utf-8";
    throw UnicodeDecodeError(message);
}

}  // namespace

namespace detail {

// The comparison is exact and case-sensitive, so "Prod" fails; the message lists ENVS joined by
// '/', as "dev/stage/prod".
std::string validate(std::string_view value, std::string_view source) {
    for (std::string_view name : ENVS) {
        if (value == name) return std::string(value);
    }
    std::string expected;
    for (std::string_view name : ENVS) {
        if (!expected.empty()) expected += '/';
        expected += name;
    }
    throw base::ValueError(std::string(source) + " is " + base::quoted(value) +
                           ", expected one of " + expected);
}

std::vector<fs::path> search_dirs() {
    // This build is never unpacked from a self-extracting archive, so the search starts with
    // argument 0's folder.
    return platform::data_file_dirs();
}

std::optional<std::string> bundled_env(const std::vector<fs::path>& dirs) {
    for (const fs::path& dir : dirs) {
        std::optional<std::string> bytes = base::files::try_read_all(dir / "BUILD_ENV");
        if (!bytes) continue;
        // Invalid UTF-8 throws at once, and later folders are not tried.
        if (!base::unicode::is_valid_utf8(*bytes)) raise_decode_error(*bytes);
        std::string stamped = base::unicode::strip(*bytes);
        // A file holding only whitespace counts as absent, so the search goes on.
        if (!stamped.empty()) return stamped;
    }
    return std::nullopt;
}

std::optional<std::string> bundled_env() { return bundled_env(search_dirs()); }

}  // namespace detail

std::string current_env() {
    if (std::optional<std::string> stamped = detail::bundled_env()) {
        return detail::validate(*stamped, BUNDLED_SOURCE);
    }
    const char* raw = std::getenv("TAVLIN_ENV");
    // An unset variable reads as empty, like a blank one, and both fall back to "dev".
    std::string chosen = base::unicode::strip(raw ? raw : "");
    if (!chosen.empty()) return detail::validate(chosen, VARIABLE_SOURCE);
    return "dev";
}

}  // namespace core::env
