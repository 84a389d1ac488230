#pragma once
// Files and descriptors. Every descriptor is close-on-exec, so no child process or
// relaunched build inherits one.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <filesystem>
#include <functional>
#include <optional>

namespace base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1) noexcept;
    // Closes now and reports the error close(2) gave (0 when none).
    int close() noexcept;

private:
    int fd_ = -1;
};

namespace files {

// Reads a whole file; throws the fitting OSError, its message naming the file
// ("[Errno 2] No such file or directory: '/x'").
std::string read_all(const std::filesystem::path& path);
// The same, with the metadata of the very file that was read (taken on its descriptor
// before the read), for a caller that must tell later whether the file changed since.
std::string read_all(const std::filesystem::path& path, struct stat& st);
// Reads a whole file; nothing on any failure.
std::optional<std::string> try_read_all(const std::filesystem::path& path);

// Writes to a temp file in the same folder, fsyncs it and renames it over path, so a
// reader never sees a half-written file. The file gets `mode` (from creation on).
// Throws the fitting OSError; the temp file is removed on failure. Temp files of the same
// path left by writers that were killed before their rename are removed first.
void write_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// write_replace for a file that already exists and keeps what it is: the new file gets the
// old one's permission bits exactly (the umask does not narrow them) and, where the process
// may, its owner and group. Throws the fitting OSError when the file cannot be examined.
void write_replace_keeping_attributes(const std::filesystem::path& path, std::string_view bytes);

// Appends bytes with one write(2) on an O_APPEND descriptor, so concurrent writers never
// tear an entry; a new file gets `mode` from its creation on. An entry is written whole or
// not at all: when the disk takes only part of it, the file is cut back to its old length
// (writers through here hold an exclusive flock meanwhile). A writer that waited for the
// lock while the file was replaced whole appends to the new file. Only a regular file takes
// entries, and the open never waits: anything else (a FIFO) is an OSError (EINVAL) at once.
// Throws the fitting OSError.
void append_entry(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The same; once the entry is written, `written(fd, offset)` runs still under the lock,
// with the file's descriptor and the offset where the entry begins. What it throws is
// swallowed: the entry stands.
void append_entry(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                  const std::function<void(int fd, std::uint64_t offset)>& written);

// Writes all bytes to fd (retrying short writes and EINTR); throws the fitting OSError.
void write_all(int fd, std::string_view bytes);

}  // namespace files
}  // namespace base
