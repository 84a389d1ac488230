#pragma once
// Opening a file's bytes below a drive. The path gate judged the path a moment earlier;
// this open makes sure the file read is still the one judged: no link anywhere on the
// way (a link swapped in after the gate fails the open), no blocking on a pipe or device
// swapped in, and a regular file confirmed on the descriptor itself.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"

namespace platform {

struct DriveFile {
    base::UniqueFd fd;         // read-only, close-on-exec, non-blocking
    std::uint64_t size = 0;    // from fstat of the descriptor
    double mtime = 0.0;        // seconds since the epoch, with the fraction
};

// Opens `real_path` (an absolute path free of links, as the path gate returns it).
// Nothing when the descriptor names no regular file (a folder, pipe, device or socket);
// throws the fitting OSError when the open fails, a link on the way included (ELOOP).
std::optional<DriveFile> open_drive_file(const std::string& real_path);

}  // namespace platform
