#pragma once
// Checked system calls: each wrapper retries the call when a signal interrupts it (EINTR),
// makes every new descriptor close-on-exec (a descriptor leaked into a child keeps a lock
// socket or a drive busy after we let go of it), hands descriptors back as owners, and
// raises the fitting base::OSError on failure, its message naming the call:
// "open: [Errno 2] No such file or directory". Where a caller owes its reader another
// text (one naming the file, say), it catches the error and raises its own from the errno.
//
// Example:
//   base::UniqueFd fd = platform::sys::open("/proc/self/mounts", O_RDONLY);
//   char buffer[4096];
//   std::size_t n = platform::sys::read(fd.get(), buffer, sizeof buffer);
//
// Any thread may call these; they hold no state of their own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"

namespace platform::sys {

// open(2) / openat(2) with O_CLOEXEC added.
base::UniqueFd open(const std::string& path, int flags, mode_t mode = 0);
base::UniqueFd openat(int dir_fd, const std::string& path, int flags, mode_t mode = 0);

// openat2(2)'s RESOLVE_* flags, by the kernel's own values. Only sys.cpp includes the
// kernel's header (written for C, and changed by its point releases); it holds these to it.
namespace resolve {
inline constexpr std::uint64_t no_xdev = 0x01;
inline constexpr std::uint64_t no_magiclinks = 0x02;
inline constexpr std::uint64_t no_symlinks = 0x04;
inline constexpr std::uint64_t beneath = 0x08;
}  // namespace resolve

// openat2(2) with O_CLOEXEC added: `resolve` takes the flags above. Nothing when the
// kernel (or a seccomp filter) does not offer the call, so the caller can fall back.
std::optional<base::UniqueFd> openat2(int dir_fd, const std::string& path, int flags, std::uint64_t resolve);
// The bare call, for callers that tell its errors apart themselves: the descriptor, or -1
// with errno set (ENOSYS where the build knows no openat2). O_CLOEXEC added, not retried.
int openat2_raw(int dir_fd, const char* path, int flags, std::uint64_t resolve);

// Lowers the calling thread's disk priority to the idle class: its reads and writes wait
// for every other's. Best effort: a kernel that refuses leaves it as it was.
void set_idle_io_priority();

// socket(2) with SOCK_CLOEXEC added.
base::UniqueFd socket(int domain, int type, int protocol = 0);
// accept4(2) with SOCK_CLOEXEC added to `flags`.
base::UniqueFd accept4(int listen_fd, sockaddr* addr = nullptr, socklen_t* addr_len = nullptr, int flags = 0);
// pipe2(2) with O_CLOEXEC added: {read end, write end}.
std::pair<base::UniqueFd, base::UniqueFd> pipe2(int flags = 0);
// A close-on-exec duplicate (F_DUPFD_CLOEXEC).
base::UniqueFd dup(int fd);

void bind(int fd, const sockaddr* addr, socklen_t addr_len);
void listen(int fd, int backlog);
// connect(2). An interrupted connect goes on in the kernel and may not be restarted, so
// it is waited for and its outcome read from SO_ERROR.
void connect(int fd, const sockaddr* addr, socklen_t addr_len);

// The bytes actually moved (0 at end of file); one call, short counts are the caller's.
std::size_t read(int fd, void* buffer, std::size_t size);
std::size_t pread(int fd, void* buffer, std::size_t size, off_t offset);
std::size_t write(int fd, const void* buffer, std::size_t size);
// send(2) with MSG_NOSIGNAL added: a peer that went away must cost an EPIPE, never the
// process (SIGPIPE).
std::size_t send(int fd, const void* buffer, std::size_t size, int flags = 0);
std::size_t recv(int fd, void* buffer, std::size_t size, int flags = 0);

struct stat fstat(int fd);

// fcntl(2) F_GETFL/F_SETFL: sets or clears O_NONBLOCK.
void set_nonblocking(int fd, bool on);

// poll(2); an interrupted wait goes on for what is left of `timeout` (nothing: no limit).
// The number of ready descriptors, 0 on timeout.
int poll(pollfd* fds, nfds_t count, std::optional<std::chrono::milliseconds> timeout);

}  // namespace platform::sys
