#pragma once
// The drive-file opener's fallback, reachable so tests run it on kernels with openat2.
#include "platform/drive_file.h"

namespace platform {

namespace detail {
// The fallback for kernels without openat2, reachable so tests can run it everywhere.
std::optional<DriveFile> open_drive_file_component_wise(const std::string& real_path);
}  // namespace detail

}  // namespace platform
