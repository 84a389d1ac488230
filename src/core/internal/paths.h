#pragma once
// The home-folder lookup, reached by tests.
#include "core/paths.h"

namespace core::paths {

namespace detail {
// The current user's home: HOME when set and not empty, else the account database
// (on Windows USERPROFILE, else HOMEDRIVE followed by HOMEPATH).
std::filesystem::path home_dir();
}  // namespace detail

}  // namespace core::paths
