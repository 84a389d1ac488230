#pragma once
// Where the per-user files live. These only compute paths: they create, check and
// touch nothing, and every writer creates the folders it needs.
#include <filesystem>
#include <string_view>

namespace core::paths {

// The per-user folder's name inside the home folder.
inline constexpr std::string_view DIR_NAME = ".tavlin";

// The home folder joined with DIR_NAME, asked afresh on every call. Throws the home
// lookup's error (KeyError when the account database has no entry) when there is none.
std::filesystem::path data_dir();

// The diagnostics log file: startup.log in the per-user folder; on Windows startup.log
// in the folder Tavlin under LOCALAPPDATA, or directly in the home folder when that
// variable is unset or empty.
std::filesystem::path diag_log_path();

}  // namespace core::paths
