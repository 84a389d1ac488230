#pragma once
// A system call that fails on purpose: a seccomp filter makes one call answer an errno,
// as a kernel without the call or a sandbox that refuses it would.
#include <functional>

namespace test_support {

// Runs `fn` on a thread of its own on which system call `nr` fails with `err` without
// reaching the kernel; the filter binds that thread and the processes it starts, nothing
// else, and ends with it. Rethrows what `fn` throws. Needs no privilege.
void with_failing_syscall(long nr, int err, const std::function<void()>& fn);

}  // namespace test_support
