#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/files.h"

namespace platform {

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    struct stat st {};
    return read_regular_file(path, max_bytes, links, st);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links, struct stat& st,
                              std::size_t spare) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    base::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) base::OSError::raise_errno(errno, path.string());
    if (::fstat(fd.get(), &st) != 0) base::OSError::raise_errno(errno, path.string());
    if (S_ISDIR(st.st_mode)) base::OSError::raise_errno(EISDIR, path.string());
    if (!S_ISREG(st.st_mode)) base::OSError::raise_errno(EINVAL, path.string());
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) base::OSError::raise_errno(EFBIG, path.string());
    // Room for the size seen and one byte more, which tells a file that grew since; it
    // grows further only while the file does, up to one byte past the cap.
    const std::size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
    const std::size_t first = std::min(limit, static_cast<std::size_t>(st.st_size) + 1);
    std::string bytes;
    bytes.reserve(first + std::min(spare, SIZE_MAX - first));
    bytes.resize(first);
    std::size_t got = 0;
    while (true) {
        if (got == bytes.size()) {
            if (bytes.size() == limit) break;
            bytes.resize(bytes.size() + std::min(limit - bytes.size(), std::max<std::size_t>(bytes.size(), 65536)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) base::OSError::raise_errno(errno, path.string());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) base::OSError::raise_errno(EFBIG, path.string());
    bytes.resize(got);
    return bytes;
}

}  // namespace platform
