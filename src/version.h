#pragma once
// The version line of the project file (project.toml at the root of the source tree),
// read as the fallback when no VERSION data file is found.
#include <filesystem>
#include <optional>
#include <string>

namespace version {

// The value of the file's one `version = "..."` line, unstripped (may be empty).
// Throws the file's OSError, or ValueError when there is not exactly one such line.
std::string read(const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace version
