/*
 * Installs seccomp filters bound to one thread so that chosen system calls either fail with a set
 * errno or pause until the test has looked at them. install_filter builds a small BPF program that
 * compares the call number and returns an action. with_failing_syscall runs a function on a fresh
 * thread that installs the errno filter first, then rethrows the function's exception on the
 * caller. SyscallTrap runs two threads: the body installs a listener filter and publishes its
 * descriptor under the mutex, and the supervisor waits for that descriptor, then answers each
 * trapped call after on_call until the destructor sets ending_.
 */
#include "seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Binds the calling thread (and what it starts later) to a filter that answers `action`
// to each call in `nrs` and lets every other call through. What seccomp() returned.
long install_filter(const std::vector<long>& nrs, unsigned action, unsigned flags) {
    // A call made under another architecture's numbering is allowed at once: a mismatch falls
    // through to the first return, and a match skips it to load the call number.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // With nrs = {a, b}, a's test at index 4 skips 2 to land on index 7 (the action), and b's test
    // at index 5 skips 1 to land there too; no match falls to the allow at index 6.
    for (std::size_t i = 0; i < nrs.size(); ++i) {
        // A match jumps over the remaining comparisons to the action.
        const auto left = static_cast<unsigned char>(nrs.size() - i);
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nrs[i]), left, 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    // Without privileges a filter may only be set once the thread can gain none.
    const long r = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                       ? ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog)
                       : -1;
    if (r < 0) throw std::runtime_error(std::string("seccomp filter: ") + std::strerror(errno));
    // With SECCOMP_FILTER_FLAG_NEW_LISTENER this is the listener descriptor; without it, zero.
    return r;
}

}  // namespace

void with_failing_syscall(long nr, int err, const std::function<void()>& fn) {
    std::exception_ptr failure;
    // A thread of its own, because the filter binds the thread that installs it and cannot be
    // removed; the caller's thread stays unfiltered.
    std::thread worker([&] {
        try {
            // The errno travels in the action's data bits, so only the part of err that fits
            // SECCOMP_RET_DATA is kept.
            install_filter({nr}, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA), 0);
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

SyscallTrap::SyscallTrap(std::vector<long> syscalls, std::function<void(const Call&)> on_call,
                         std::function<void()> body)
    : on_call_(std::move(on_call)) {
    supervisor_ = std::thread([this] { supervise(); });
    body_ = std::thread([this, syscalls = std::move(syscalls), body = std::move(body)] {
        try {
            const long fd = install_filter(syscalls, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
            {
                std::lock_guard lock(mutex_);
                listener_ = static_cast<int>(fd);
            }
            listener_set_.notify_all();
            body();
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Only a failed install leaves listener_ at -2, and setting -1 releases the
            // supervisor's wait. An exception from body() after the install keeps the descriptor,
            // so the destructor still closes it.
            if (listener_ == -2) listener_ = -1;
            // The first exception wins; a later one from the body or on_call is dropped.
            if (!failure_) failure_ = std::current_exception();
            listener_set_.notify_all();
        }
    });
}

void SyscallTrap::supervise() {
    int listener = -1;
    {
        std::unique_lock lock(mutex_);
        listener_set_.wait(lock, [&] { return listener_ != -2; });
        listener = listener_;
    }
    // -1: the filter was never installed, so there is nothing to answer.
    if (listener < 0) return;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (ending_) return;
        }
        pollfd p{listener, POLLIN, 0};
        // The 20 ms poll limit bounds how long the loop goes before it checks ending_ again.
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        seccomp_notif request{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;  // the caller is gone
        try {
            const auto tid = static_cast<pid_t>(request.pid);
            const std::string task = "/proc/self/task/" + std::to_string(tid);
            // The caller belongs to this process only when its id appears under /proc/self/task; a
            // thread of a child process does not.
            Call call{tid, ::access(task.c_str(), F_OK) == 0, request.data.nr, {}};
            for (std::size_t i = 0; i < call.args.size(); ++i) call.args[i] = request.data.args[i];
            // An exception from on_call is kept for join, and the call is still let through below,
            // so the trapped thread never stays blocked.
            on_call_(call);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        seccomp_notif_resp response{};
        response.id = request.id;
        // CONTINUE has the kernel run the call as it was made; no result or errno is substituted.
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

void SyscallTrap::join() {
    if (body_.joinable()) body_.join();
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        // Swapped out, so a failure is rethrown once and a second join finds none.
        std::swap(failure, failure_);
    }
    if (failure) std::rethrow_exception(failure);
}

SyscallTrap::~SyscallTrap() {
    // The body is joined first: setting ending_ earlier would stop answering calls the body may
    // still make.
    if (body_.joinable()) body_.join();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    if (supervisor_.joinable()) supervisor_.join();
    if (listener_ >= 0) ::close(listener_);
}

}  // namespace test_support
