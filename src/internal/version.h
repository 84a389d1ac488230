#pragma once
// The version line's steps, reached by tests.
// Not "version.h": from this folder that name would find this very file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace version {

namespace detail {
// The captured values of the version lines; ValueError unless there is exactly one.
std::vector<std::string> matches(std::string_view text);
// The project file's name, relative to the current folder.
std::filesystem::path default_path();
}  // namespace detail

}  // namespace version
