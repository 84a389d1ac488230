#include "platform/drive_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace platform {
namespace {

constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// openat2 refuses every link on the way in the kernel, in one call. Nothing when the
// kernel or a seccomp filter does not offer it.
std::optional<int> open_with_openat2(const std::string& path) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = OPEN_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno == ENOSYS || errno == EPERM) return std::nullopt;
    base::OSError::raise_errno(errno);
#else
    (void)path;
    return std::nullopt;
#endif
}

// The same guarantee without openat2: every folder on the way is opened with O_NOFOLLOW
// relative to the one before, so no component can be a link.
int open_component_wise(const std::string& path) {
    if (path.empty() || path.front() != '/') base::OSError::raise_errno(EINVAL);
    base::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) base::OSError::raise_errno(errno);
    std::string_view rest(path);
    while (true) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        auto slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        if (name.empty() || name == "..") base::OSError::raise_errno(EINVAL);
        if (slash == std::string_view::npos || rest.find_first_not_of('/', slash) == std::string_view::npos) {
            int fd = ::openat(dir.get(), name.c_str(), OPEN_FLAGS);
            if (fd < 0) base::OSError::raise_errno(errno);
            return fd;
        }
        base::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) base::OSError::raise_errno(errno);
        dir = std::move(next);
        rest = rest.substr(slash);
    }
}

std::optional<DriveFile> checked(int raw_fd) {
    DriveFile file;
    file.fd.reset(raw_fd);
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) base::OSError::raise_errno(errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A regular file never blocks, so the flag only mattered for the open itself; readers
    // get an ordinary blocking descriptor.
    int fl = ::fcntl(file.fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(file.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    file.size = std::uint64_t(st.st_size);
    file.mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    return file;
}

void refuse_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) base::OSError::raise_errno(EINVAL);
}

}  // namespace

std::optional<DriveFile> open_drive_file(const std::string& real_path) {
    refuse_nul(real_path);
    auto fd = open_with_openat2(real_path);
    return checked(fd ? *fd : open_component_wise(real_path));
}

namespace detail {
std::optional<DriveFile> open_drive_file_component_wise(const std::string& real_path) {
    refuse_nul(real_path);
    return checked(open_component_wise(real_path));
}
}  // namespace detail

}  // namespace platform
