#pragma once
// The version line of the project file (project.toml at the root of the source tree):
// read as the fallback when no VERSION data file is found. `write` is the module's rewrite
// of that line for release tooling; nothing in the program or its build calls it.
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

}  // namespace version
