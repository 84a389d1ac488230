#pragma once
// The version line of the project file (project.toml at the root of the source tree):
// read as the fallback when no VERSION data file is found, rewritten and bumped by the
// build tooling.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace version {

// The value of the file's one `version = "..."` line, unstripped (may be empty).
// Throws the file's OSError, or ValueError when there is not exactly one such line.
std::string read(const std::optional<std::filesystem::path>& path = std::nullopt);

// Replaces that line's `version = "..."` by `version = "<version>"`, keeping the rest of
// the file. Throws as read; the file is untouched when the check fails.
void write(std::string_view version, const std::optional<std::filesystem::path>& path = std::nullopt);

// The version with its last dot-separated part increased by one: 1.4.09 -> 1.4.10.
// ValueError when that part is not a decimal integer or the version has no dot.
std::string bump_patch(std::string_view version);

}  // namespace version
