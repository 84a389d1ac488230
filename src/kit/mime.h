#pragma once
// The process-wide table from file-name extension to MIME type that the local page
// server consults at request time. Filled from /etc/mime.types (when present) over
// built-in defaults for the web types.
#include <optional>
#include <string>
#include <string_view>

namespace kit::mime {

// The type for a file name or path by its extension (".js", case-insensitive), or
// nothing when the table has no entry.
std::optional<std::string> guess_type(std::string_view file_name);

// Pins `type` for `extension` (with its dot), replacing what the table held.
void add_type(std::string_view extension, std::string_view type);

// Tests only: rebuild the table from `mime_types_file` (nothing: no file) and the
// built-in defaults, dropping every pin.
void reset_for_tests(std::optional<std::string> mime_types_file);

}  // namespace kit::mime
