#pragma once
// The version line's steps, shared with the release tooling that rewrites the line.
// Not "version.h": from this folder that name would find this very file.
#include <cstddef>
#include <filesystem>
#include <string>

namespace version {

namespace detail {
// Where the project file's one version line lies, in code points of its text.
struct Line {
    std::size_t start;        // the v of version
    std::size_t value_start;  // behind the opening quote
    std::size_t value_end;    // at the closing quote
};
// The file's text with every line-end convention read as a line feed. Throws the file's
// OSError, or ValueError when it is not UTF-8.
std::u32string read_text(const std::filesystem::path& path);
// The one version line of that text; ValueError unless there is exactly one.
Line version_line(const std::u32string& text);
// The project file's name, relative to the current folder.
std::filesystem::path default_path();
}  // namespace detail

}  // namespace version
