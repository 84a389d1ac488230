#pragma once
// The environment lookup's steps, reached by tests.
#include "core/env.h"

namespace core::env {

namespace detail {
// `value` when it is exactly one of ENVS; ValueError naming `source` otherwise.
std::string validate(std::string_view value, std::string_view source);
// The folders searched for BUILD_ENV, in order: the folder of argument 0 (only when it
// is the running executable itself), then the executable's folder.
std::vector<std::filesystem::path> search_dirs();
// The stripped content of the first non-blank BUILD_ENV in search_dirs(), or nothing.
std::optional<std::string> bundled_env();
std::optional<std::string> bundled_env(const std::vector<std::filesystem::path>& dirs);
}  // namespace detail

}  // namespace core::env
