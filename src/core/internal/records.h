#pragma once
// What the per-user record stores (history, deletion flag, event log) share.
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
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

// What stat(2) tells of a file's content: a file replaced through a rename, or written in
// place, shows another stamp, so a copy kept in memory is known to be stale.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::timespec mtime{};
    std::timespec ctime{};
    bool operator==(const FileStamp& other) const;
};

// The stamp of the file at `path` now; nothing when it is missing. Throws the fitting
// OSError for any other failure.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// The bytes of a record file and its stamp as it was read; nothing when it is missing.
// Only a regular file is read, never through a link and never waiting on the open or the
// read: anything else at the path throws the fitting OSError at once (ELOOP for a link,
// EISDIR for a folder, EINVAL for a FIFO or a device), as does an error while reading.
// The text has room for `spare` bytes more, for a store that appends to what it read.
struct RecordText {
    std::string text;
    FileStamp stamp;
};
std::optional<RecordText> read_record_text(const std::filesystem::path& path, std::size_t spare = 0);

// A record file read whole. Only a missing file is Missing: an error while reading throws,
// so a passing EACCES or EIO is never taken for an empty store that the next write would
// put in the place of every record.
struct RecordFile {
    enum class State { Missing, Parsed, Unparsable };
    State state = State::Missing;
    base::Json value;  // Parsed: what the file holds
    FileStamp stamp;   // Parsed, Unparsable: the file as it was read
};

// Reads (as read_record_text does) and parses `path`. Text that is not JSON (cut, not UTF-8,
// empty) is Unparsable. Throws the fitting OSError when the file exists but cannot be read
// whole.
RecordFile read_record_file(const std::filesystem::path& path);

// Renames a file that does not parse to "<name>.unreadable-<UTC time>" beside it, never over
// another file, so what it holds survives the file that takes its place. Returns the new
// path. Throws the fitting OSError.
std::filesystem::path keep_aside(const std::filesystem::path& path);

// Removes a file; a missing one is no error. Throws the fitting OSError otherwise.
void remove_if_present(const std::filesystem::path& path);

// Raises base::ValueError when `value` holds a NaN or an infinity anywhere. JSON has no
// such numbers and our reader refuses them, so a record holding one would not read back
// and the next write would start from nothing.
void require_finite(const base::Json& value);

}  // namespace core::detail
