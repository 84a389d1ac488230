/*
 * Thin checked wrappers over Linux calls. Most of them run the shared retry loop, which repeats a
 * call on EINTR and turns any other failure into an OSError naming the call. The wrappers that
 * create descriptors add the close-on-exec flag and wrap the result in a UniqueFd, and path-taking
 * wrappers check for NUL first. openat2 comes in two forms: a raw one, and one that returns
 * nothing when the call is unavailable. connect and poll each handle interruption in their own
 * way, because neither can simply be reissued.
 */
#include "platform/sys.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace platform::sys {

// If the header's copies drift from the kernel's values, the build stops here rather than passing
// wrong bits to openat2.
static_assert(resolve::no_xdev == RESOLVE_NO_XDEV && resolve::no_magiclinks == RESOLVE_NO_MAGICLINKS &&
              resolve::no_symlinks == RESOLVE_NO_SYMLINKS && resolve::beneath == RESOLVE_BENEATH);

namespace {

// Runs `call` until no signal interrupts it; raises for any other failure.
template <typename Call>
auto retry(const char* name, Call call) {
    while (true) {
        auto result = call();
        // Zero counts as success as well, for example a read at end of file.
        if (result >= 0) return result;
        // Only EINTR loops; every other errno leaves through the throw.
        if (errno != EINTR) base::OSError::raise_errno_from(name, errno);
    }
}

// A path with a NUL in it would silently name a shorter path in the kernel.
void refuse_nul(const char* name, const std::string& path) {
    if (path.find('\0') != std::string::npos) base::OSError::raise_errno_from(name, EINVAL);
}

}  // namespace

base::UniqueFd open(const std::string& path, int flags, mode_t mode) {
    refuse_nul("open", path);
    // O_CLOEXEC is added even when the caller already passed it, which changes nothing.
    return base::UniqueFd(retry("open", [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

base::UniqueFd openat(int dir_fd, const std::string& path, int flags, mode_t mode) {
    refuse_nul("openat", path);
    return base::UniqueFd(retry("openat", [&] { return ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode); }));
}

int openat2_raw(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
#ifdef SYS_openat2
    // Value-initialised, so how.mode stays 0; the size passed below tells the kernel which version
    // of the struct it gets.
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    how.resolve = resolve;
    // The syscall returns a long; a descriptor or -1 fits in an int.
    return int(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
#else
    (void)dir_fd;
    (void)path;
    (void)flags;
    (void)resolve;
    // This mimics the kernel's own answer for a missing call, so callers handle both alike.
    errno = ENOSYS;
    return -1;
#endif
}

void set_idle_io_priority() {
    // The ioprio ABI (include/uapi/linux/ioprio.h): who, class and shift. Its header is not
    // included: since 6.1.194 it declares a function with a parameter named `class`, which
    // no C++ compiler takes.
    constexpr int IOPRIO_WHO_PROCESS = 1;
    constexpr int IOPRIO_CLASS_IDLE = 3;
    // The priority value is class << shift plus level: 3 << 13 = 24576 with level 0, which the
    // idle class ignores; who 0 means the caller itself.
    constexpr int IOPRIO_CLASS_SHIFT = 13;
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
}

std::optional<base::UniqueFd> openat2(int dir_fd, const std::string& path, int flags, std::uint64_t resolve) {
    refuse_nul("openat2", path);
#ifdef SYS_openat2
    // EINTR is looped on here instead of in retry, because retry would throw on ENOSYS and EPERM,
    // which must instead become nothing.
    while (true) {
        const int fd = openat2_raw(dir_fd, path.c_str(), flags, resolve);
        if (fd >= 0) return base::UniqueFd(fd);
        if (errno == EINTR) continue;
        // Older kernels lack the call; seccomp filters of container runtimes refuse it
        // with EPERM.
        if (errno == ENOSYS || errno == EPERM) return std::nullopt;
        base::OSError::raise_errno_from("openat2", errno);
    }
#else
    (void)dir_fd;
    (void)flags;
    (void)resolve;
    // A build without the call number answers the way a refusing kernel does.
    return std::nullopt;
#endif
}

base::UniqueFd socket(int domain, int type, int protocol) {
    return base::UniqueFd(retry("socket", [&] { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }));
}

base::UniqueFd accept4(int listen_fd, sockaddr* addr, socklen_t* addr_len, int flags) {
    // The peer's address length is in and out: each attempt starts from the caller's size.
    const socklen_t size = addr_len ? *addr_len : 0;
    return base::UniqueFd(retry("accept4", [&] {
        // Each attempt restarts from the caller's buffer size, since a failed try may have
        // overwritten it.
        if (addr_len) *addr_len = size;
        return ::accept4(listen_fd, addr, addr_len, flags | SOCK_CLOEXEC);
    }));
}

std::pair<base::UniqueFd, base::UniqueFd> pipe2(int flags) {
    int fds[2];
    // fds is read only after success; on failure retry throws before the return.
    retry("pipe2", [&] { return ::pipe2(fds, flags | O_CLOEXEC); });
    return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

base::UniqueFd dup(int fd) {
    // A minimum of 0 takes the lowest free descriptor, as dup does.
    return base::UniqueFd(retry("dup", [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }));
}

void bind(int fd, const sockaddr* addr, socklen_t addr_len) {
    retry("bind", [&] { return ::bind(fd, addr, addr_len); });
}

void listen(int fd, int backlog) {
    retry("listen", [&] { return ::listen(fd, backlog); });
}

void connect(int fd, const sockaddr* addr, socklen_t addr_len) {
    // Not run through retry: a second connect after EINTR would fail with EALREADY instead of
    // waiting.
    if (::connect(fd, addr, addr_len) == 0) return;
    if (errno != EINTR) base::OSError::raise_errno_from("connect", errno);
    pollfd p{fd, POLLOUT, 0};
    // This waits without a limit until the socket is writable, which is when the pending connect
    // has finished one way or the other.
    poll(&p, 1, std::nullopt);
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it; 0 means the connection was made, and anything else, such as
    // ECONNREFUSED, is raised under "connect".
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) base::OSError::raise_errno_from("getsockopt", errno);
    if (err != 0) base::OSError::raise_errno_from("connect", err);
}

std::size_t read(int fd, void* buffer, std::size_t size) {
    return std::size_t(retry("read", [&] { return ::read(fd, buffer, size); }));
}

std::size_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return std::size_t(retry("pread", [&] { return ::pread(fd, buffer, size, offset); }));
}

std::size_t write(int fd, const void* buffer, std::size_t size) {
    return std::size_t(retry("write", [&] { return ::write(fd, buffer, size); }));
}

std::size_t send(int fd, const void* buffer, std::size_t size, int flags) {
    return std::size_t(retry("send", [&] { return ::send(fd, buffer, size, flags | MSG_NOSIGNAL); }));
}

std::size_t recv(int fd, void* buffer, std::size_t size, int flags) {
    return std::size_t(retry("recv", [&] { return ::recv(fd, buffer, size, flags); }));
}

struct stat fstat(int fd) {
    struct stat st {};
    retry("fstat", [&] { return ::fstat(fd, &st); });
    return st;
}

void set_nonblocking(int fd, bool on) {
    const int current = retry("fcntl", [&] { return ::fcntl(fd, F_GETFL); });
    const int wanted = on ? current | O_NONBLOCK : current & ~O_NONBLOCK;
    // The second fcntl is skipped when the flag is already as wanted.
    if (wanted != current) retry("fcntl", [&] { return ::fcntl(fd, F_SETFL, wanted); });
}

int poll(pollfd* fds, nfds_t count, std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    // An absolute deadline lets each retry after EINTR wait only for what is left.
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    while (true) {
        int wait_ms = -1;
        if (deadline) {
            // Rounding up makes 0.4 ms left wait 1 ms rather than 0, so the loop does not spin in
            // its final fraction of a millisecond.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            // The wait is clamped to INT_MAX; a deadline already past gives 0, which polls once
            // without waiting.
            wait_ms = left.count() > 0 ? int(std::min<long long>(left.count(), 0x7fffffff)) : 0;
        }
        const int ready = ::poll(fds, count, wait_ms);
        // Zero here means the timeout ran out.
        if (ready >= 0) return ready;
        if (errno != EINTR) base::OSError::raise_errno_from("poll", errno);
    }
}

}  // namespace platform::sys
