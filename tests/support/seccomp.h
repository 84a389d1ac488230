#pragma once
// System calls under a test's control, by seccomp filters bound to one thread: a call that
// fails on purpose, as a kernel without the call or a sandbox that refuses it would, and a
// call that waits for the test, so that a race falls at the very step the test chooses.
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

// Runs `fn` on a thread of its own on which system call `nr` fails with `err` without
// reaching the kernel; the filter binds that thread and the processes it starts, nothing
// else, and ends with it. Rethrows what `fn` throws. Needs no privilege.
void with_failing_syscall(long nr, int err, const std::function<void()>& fn);

// Runs `body` on a thread of its own. Each call of one of `syscalls` made by that thread,
// or by a thread or process it starts, waits until `on_call` has returned on the trap's
// own thread, and then reaches the kernel as it was made. `on_call` sees the caller's
// thread id and the call's arguments; a pointer or descriptor among them is this
// process's only when the caller is one of its threads (`ours`), not a process it started. Needs no privilege. Once the trap has ended, a thread
// or process it bound that still makes one of those calls gets ENOSYS.
class SyscallTrap {
public:
    struct Call {
        pid_t tid;
        bool ours;
        long nr;
        std::array<std::uint64_t, 6> args;
    };

    SyscallTrap(std::vector<long> syscalls, std::function<void(const Call&)> on_call, std::function<void()> body);
    // Ends the trap after `body` has returned.
    ~SyscallTrap();
    SyscallTrap(const SyscallTrap&) = delete;
    SyscallTrap& operator=(const SyscallTrap&) = delete;

    // Waits for `body`; rethrows what it or `on_call` threw.
    void join();

private:
    void supervise();

    std::function<void(const Call&)> on_call_;
    std::mutex mutex_;
    std::condition_variable listener_set_;
    int listener_ = -2;  // -2 until the body's thread has set its filter, -1 when it could not
    bool ending_ = false;
    std::exception_ptr failure_;
    std::thread body_, supervisor_;
};

}  // namespace test_support
