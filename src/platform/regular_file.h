#pragma once
// Reading a file whole where whatever sits at the path may be something else: a FIFO or a
// device planted there would block the open or the read (or never end), and a huge file
// would be read into memory whole. Only a regular file is read, never blocking.
//
// Example:
//   std::string text = platform::read_regular_file(dir / "VERSION", 256);
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

enum class Links { Follow, Refuse };

// The bytes of the regular file at `path`, which holds at most `max_bytes`. Throws the
// fitting OSError, its message naming the file: the open's or the read's own (ELOOP for a
// link with Links::Refuse), EISDIR for a folder, EINVAL for anything else that is no
// regular file, EFBIG for a file longer than `max_bytes` (of which at most one byte more
// is read). Memory grows with the file, not with the cap.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links = Links::Follow);
// The same, with the metadata of the very file that was read (taken on its descriptor
// before the read), for a caller that must tell later whether the file changed since. The
// text has room for `spare` bytes more, for a caller that adds to it: a long text that
// must move to grow costs a copy of itself, and fresh pages for all of it.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links, struct stat& st,
                              std::size_t spare = 0);

}  // namespace platform
