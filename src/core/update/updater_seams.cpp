// The updater's links to the running system (child processes, process exit, executable,
// machine name, folder access, publisher identity, manifest key): the one update::Seams
// object, whose members tests replace so that the macOS and Windows steps, destructive
// swaps and the signed channel run against stand-ins in temporary folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/error.h"
#include "base/files.h"
#include "core/exit_status.h"
#include "core/update/internal/updater.h"
#include "core/update/update_settings.h"
#include "platform/os.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace core::update::updater::detail {

namespace fs = std::filesystem;

namespace {

struct SeamSlot {
    std::mutex mutex;
    Seams seams;
};

SeamSlot& slot() {
    static SeamSlot* s = new SeamSlot;  // never destroyed: the exit path may run under live threads
    return *s;
}

// One member of the seams in force, copied under the lock.
template <typename T>
T seam(T Seams::*member) {
    std::lock_guard lock(slot().mutex);
    return slot().seams.*member;
}

// Starts argv in a new session, with only descriptors 0-2 (and `keep_fd` as 3) and default
// signal handling, and does not wait for it. A grandchild does the work, so no zombie is
// left behind while this process lives on, and the session survives this process's exit.
void spawn_detached_real(const std::vector<std::string>& argv, int keep_fd) {
    if (argv.empty()) throw base::ValueError("empty command");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) base::OSError::raise_errno(errno);
    base::UniqueFd read_end(report[0]), write_end(report[1]);

    const pid_t child = ::fork();
    if (child < 0) base::OSError::raise_errno(errno);
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent has other threads.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals survive exec: every one goes back to its default handling.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        int report_fd = report[1];
        int err = 0;
        // Descriptor 3 is the kept one's place: the report pipe moves out of its way.
        if (keep_fd >= 0 && report_fd == 3) {
            report_fd = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
            if (report_fd < 0) {
                err = errno;
                ssize_t ignored = ::write(report[1], &err, sizeof err);
                (void)ignored;
                ::_exit(127);
            }
        }
        // Every inherited descriptor above 2 must go: a relaunched build that inherited
        // the single-instance lock socket would find the lock taken and quit. Marking
        // them close-on-exec keeps the report pipe usable until the exec succeeds.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 65536; ++fd)
                if (fd != report_fd && fd != keep_fd) ::close(fd);
        }
        if (keep_fd == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : keep_fd >= 0 && ::dup2(keep_fd, 3) != 3) err = errno;
        if (err == 0) {
            ::execv(args[0], args.data());
            err = errno;
        }
        ssize_t ignored = ::write(report_fd, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    write_end.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(read_end.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) base::OSError::raise_errno(err, argv[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) base::OSError::raise_errno(EAGAIN, argv[0]);
}

}  // namespace

ProcessRunner real_process_runner() {
    ProcessRunner r;
    r.run = [](const std::vector<std::string>& argv, const base::process::RunOptions& options) {
        return base::process::run(argv, options);
    };
    r.spawn_detached = spawn_detached_real;
    return r;
}

ProcessRunner process_runner() {
    if (auto runner = seam(&Seams::process_runner)) return *runner;
    return real_process_runner();
}

void end_process(int status) {
    if (const auto fn = seam(&Seams::exit)) {
        fn(status);
        throw ProcessExit{status};
    }
    core::exit_status::end_now(status);
}

fs::path executable() {
    if (auto exe = seam(&Seams::executable)) return *exe;
    // The running executable as the system reports it (/proc/self/exe), never argument 0:
    // a start through PATH would otherwise make the current folder the installation.
    return fs::path(platform::executable_path());
}

std::string machine() {
    if (auto name = seam(&Seams::machine)) return *name;
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.machine;
}

bool writable(const fs::path& folder) {
    if (const auto fn = seam(&Seams::writable)) return fn(folder);
    return ::access(folder.c_str(), W_OK) == 0;
}

std::string publisher_eku() {
    if (auto eku = seam(&Seams::publisher_eku)) return *eku;
    return std::string(settings::WIN_PUBLISHER_EKU);
}

}  // namespace core::update::updater::detail

namespace core::update {

Seams seams() {
    using updater::detail::slot;
    std::lock_guard lock(slot().mutex);
    return slot().seams;
}

void set_seams(Seams seams) {
    using updater::detail::slot;
    {
        std::lock_guard lock(slot().mutex);
        slot().seams = std::move(seams);
    }
    updater::detail::forget_no_key_notice();
}

void change_seams(const std::function<void(Seams&)>& edit) {
    using updater::detail::slot;
    {
        std::lock_guard lock(slot().mutex);
        edit(slot().seams);
    }
    updater::detail::forget_no_key_notice();
}

}  // namespace core::update
