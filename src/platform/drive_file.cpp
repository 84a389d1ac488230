#include "platform/drive_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "platform/internal/drive_file.h"
#include "base/error.h"
#include "platform/dir.h"
#include "platform/sys.h"

namespace platform {
namespace {

constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The same guarantee without openat2: every folder on the way is opened with O_NOFOLLOW
// relative to the one before, so no component can be a link.
base::UniqueFd open_component_wise(const std::string& path) {
    if (path.empty() || path.front() != '/') base::OSError::raise_errno_from("open", EINVAL);
    base::UniqueFd dir = sys::open("/", O_PATH | O_DIRECTORY);
    std::string_view rest(path);
    while (true) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        auto slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        if (name.empty() || name == "..") base::OSError::raise_errno_from("openat", EINVAL);
        if (slash == std::string_view::npos || rest.find_first_not_of('/', slash) == std::string_view::npos) {
            return sys::openat(dir.get(), name, OPEN_FLAGS);
        }
        dir = sys::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
        rest = rest.substr(slash);
    }
}

std::optional<DriveFile> checked(base::UniqueFd fd) {
    DriveFile file;
    file.fd = std::move(fd);
    const struct stat st = sys::fstat(file.fd.get());
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A regular file never blocks, so the flag only mattered for the open itself; readers
    // get an ordinary blocking descriptor.
    sys::set_nonblocking(file.fd.get(), false);
    file.size = std::uint64_t(st.st_size);
    file.mtime = dir::mtime_seconds(st);
    return file;
}

void refuse_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) base::OSError::raise_errno_from("open", EINVAL);
}

}  // namespace

std::optional<DriveFile> open_drive_file(const std::string& real_path) {
    refuse_nul(real_path);
    // openat2 refuses every link on the way in the kernel, in one call.
    auto fd = sys::openat2(AT_FDCWD, real_path, OPEN_FLAGS, sys::resolve::no_symlinks | sys::resolve::no_magiclinks);
    return checked(fd ? std::move(*fd) : open_component_wise(real_path));
}

namespace detail {
std::optional<DriveFile> open_drive_file_component_wise(const std::string& real_path) {
    refuse_nul(real_path);
    return checked(open_component_wise(real_path));
}
}  // namespace detail

}  // namespace platform
