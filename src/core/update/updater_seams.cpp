// The updater's links to the running system (executable, machine name, folder access,
// CA bundle, child processes, process exit), each replaceable by tests so that the macOS
// and Windows steps and destructive swaps run against stand-ins in temporary folders.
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

struct Seams {
    std::mutex mutex;
    std::optional<ProcessRunner> runner;
    std::function<void(int)> exit_fn;
    std::optional<fs::path> exe;
    std::optional<std::string> machine;
    std::function<bool(const fs::path&)> writable;
    std::optional<std::string> publisher_eku;
};

Seams& seams() {
    static Seams* s = new Seams;  // never destroyed: the exit path may run under live threads
    return *s;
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
    std::lock_guard lock(seams().mutex);
    return seams().runner ? *seams().runner : real_process_runner();
}

void set_process_runner_for_tests(std::optional<ProcessRunner> runner) {
    std::lock_guard lock(seams().mutex);
    seams().runner = std::move(runner);
}

void set_exit_for_tests(std::function<void(int)> exit_fn) {
    std::lock_guard lock(seams().mutex);
    seams().exit_fn = std::move(exit_fn);
}

void end_process(int status) {
    std::function<void(int)> fn;
    {
        std::lock_guard lock(seams().mutex);
        fn = seams().exit_fn;
    }
    if (fn) {
        fn(status);
        throw ProcessExit{status};
    }
    core::exit_status::end_now(status);
}

void set_executable_for_tests(std::optional<fs::path> exe) {
    std::lock_guard lock(seams().mutex);
    seams().exe = std::move(exe);
}

fs::path executable() {
    {
        std::lock_guard lock(seams().mutex);
        if (seams().exe) return *seams().exe;
    }
    // The running executable as the system reports it (/proc/self/exe), never argument 0:
    // a start through PATH would otherwise make the current folder the installation.
    return fs::path(platform::executable_path());
}

void set_machine_for_tests(std::optional<std::string> machine) {
    std::lock_guard lock(seams().mutex);
    seams().machine = std::move(machine);
}

std::string machine() {
    {
        std::lock_guard lock(seams().mutex);
        if (seams().machine) return *seams().machine;
    }
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.machine;
}

void set_writable_test_for_tests(std::function<bool(const fs::path&)> writable_fn) {
    std::lock_guard lock(seams().mutex);
    seams().writable = std::move(writable_fn);
}

bool writable(const fs::path& folder) {
    std::function<bool(const fs::path&)> fn;
    {
        std::lock_guard lock(seams().mutex);
        fn = seams().writable;
    }
    if (fn) return fn(folder);
    return ::access(folder.c_str(), W_OK) == 0;
}

void set_publisher_eku_for_tests(std::optional<std::string> eku) {
    std::lock_guard lock(seams().mutex);
    seams().publisher_eku = std::move(eku);
}

std::string publisher_eku() {
    std::lock_guard lock(seams().mutex);
    if (seams().publisher_eku) return *seams().publisher_eku;
    return std::string(settings::WIN_PUBLISHER_EKU);
}

}  // namespace core::update::updater::detail
