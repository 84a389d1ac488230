#pragma once
// What the per-user record stores (history, deletion flag, event log) share.
#include <filesystem>
#include <string>

#include "base/json.h"

namespace core::detail {

// Files of the record stores get the process's default permissions (the umask decides).
inline constexpr unsigned RECORD_FILE_MODE = 0666;

// `name` in the per-user folder, after creating that folder when it is missing (one level:
// the home folder must exist; an existing folder is fine). Throws the fitting OSError, or
// the home lookup's error.
std::filesystem::path record_file_path(const std::string& name);

// The bytes of record-file text as the platform's text mode writes them: CR LF line breaks
// on Windows, the text unchanged elsewhere.
std::string text_mode(std::string text);

// Removes a file; a missing one is no error. Throws the fitting OSError otherwise.
void remove_if_present(const std::filesystem::path& path);

// Raises base::ValueError when `value` holds a NaN or an infinity anywhere. JSON has no
// such numbers and our reader refuses them, so a record holding one would not read back
// and the next write would start from nothing.
void require_finite(const base::Json& value);

}  // namespace core::detail
