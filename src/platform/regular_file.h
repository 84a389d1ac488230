#pragma once
// Reading a small file whole where whatever sits at the path may be something else: a
// FIFO or a device planted there would block the open or the read (or never end), and a
// huge file would be read into memory whole. Only a regular file is read, never blocking.
//
// Example:
//   std::string text = platform::read_regular_file(dir / "VERSION", 256);
#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

enum class Links { Follow, Refuse };

// The bytes of the regular file at `path`, which holds at most `max_bytes`. Throws the
// fitting OSError, its message naming the file: the open's or the read's own (ELOOP for a
// link with Links::Refuse), EISDIR for a folder, EINVAL for anything else that is no
// regular file, EFBIG for a file longer than `max_bytes` (of which at most one byte more
// is read).
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links = Links::Follow);

}  // namespace platform
