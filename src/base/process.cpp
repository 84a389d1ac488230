#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <thread>

#include "base/error.h"
#include "base/files.h"

extern char** environ;

namespace base::process {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read_end, write_end;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) OSError::raise_errno(errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        if (int err = ::posix_spawnattr_init(&attr_)) OSError::raise_errno(err);
        if (int err = ::posix_spawn_file_actions_init(&actions_)) {
            ::posix_spawnattr_destroy(&attr_);
            OSError::raise_errno(err);
        }
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

void check(int err) {
    if (err != 0) OSError::raise_errno(err);
}

// A started child that is killed (with its process group) and reaped unless waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill_group();
            wait_blocking();
        }
    }

    void kill_group() const {
        // The child leads its own group, so helpers it started go too.
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

    // The exit code once the child has ended (without blocking).
    std::optional<int> poll_exit() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) return reaped(status);
        if (r < 0 && errno != EINTR) return reaped_unknown();
        return std::nullopt;
    }

    int wait_blocking() {
        int status = 0;
        while (true) {
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) return reaped(status);
            if (r < 0 && errno != EINTR) return reaped_unknown();
        }
    }

private:
    int reaped(int status) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
        return -1;
    }
    // Someone else reaped it (SIGCHLD ignored): nothing to report.
    int reaped_unknown() {
        pid_ = -1;
        return -1;
    }

    pid_t pid_;
};

std::optional<Clock::time_point> deadline_for(const RunOptions& options) {
    if (!options.timeout_seconds || std::isnan(*options.timeout_seconds)) return std::nullopt;
    // Beyond about 30 years a deadline would overflow the clock: that is no time-out.
    if (*options.timeout_seconds >= 1e9) return std::nullopt;
    const double seconds = std::max(0.0, *options.timeout_seconds);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One poll's wait toward the deadline: a millisecond past it, so the wake-up is never early,
// and a second at most.
int poll_ms_at_most_a_second(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

// Reads both pipes together so that neither fills up and blocks the child; stops at the
// end of both, or at the deadline.
bool drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err,
           std::optional<Clock::time_point> deadline) {
    char buffer[65536];
    while (out_fd || err_fd) {
        pollfd fds[2];
        nfds_t n = 0;
        UniqueFd* owners[2];
        std::string* sinks[2];
        if (out_fd) {
            fds[n] = {out_fd.get(), POLLIN, 0};
            owners[n] = &out_fd;
            sinks[n++] = &out;
        }
        if (err_fd) {
            fds[n] = {err_fd.get(), POLLIN, 0};
            owners[n] = &err_fd;
            sinks[n++] = &err;
        }
        if (deadline && Clock::now() >= *deadline) return false;
        const int ready = ::poll(fds, n, deadline ? poll_ms_at_most_a_second(*deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            OSError::raise_errno(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                owners[i]->reset();
            }
        }
    }
    return true;
}

std::optional<int> wait_until(Child& child, std::optional<Clock::time_point> deadline) {
    if (!deadline) return child.wait_blocking();
    auto step = std::chrono::milliseconds(1);
    while (true) {
        if (auto code = child.poll_exit()) return code;
        if (Clock::now() >= *deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, *deadline - Clock::now()));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw ValueError("empty command");
    const auto deadline = deadline_for(options);

    std::optional<Pipe> out_pipe, err_pipe;
    SpawnSetup setup;
    check(::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0));
    if (options.capture_output) {
        out_pipe = make_pipe();
        err_pipe = make_pipe();
        check(::posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write_end.get(), 1));
        check(::posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write_end.get(), 2));
    }
    // Descriptors a library opened without close-on-exec must not reach the child either
    // (a kept lock socket would make a relaunched build think another instance runs).
    check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
    if (options.cwd) {
        // Checked here as well so that the error names the folder rather than the program.
        struct stat st {};
        if (::stat(options.cwd->c_str(), &st) != 0) OSError::raise_errno(errno, *options.cwd);
        if (!S_ISDIR(st.st_mode)) OSError::raise_errno(ENOTDIR, *options.cwd);
        check(::posix_spawn_file_actions_addchdir_np(setup.actions(), options.cwd->c_str()));
    }

    // Its own process group, so a time-out can end everything it started; the default
    // signal handling and an empty mask, whatever this process chose for itself.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGCHLD);
    sigemptyset(&empty);
    check(::posix_spawnattr_setpgroup(setup.attr(), 0));
    check(::posix_spawnattr_setsigdefault(setup.attr(), &defaults));
    check(::posix_spawnattr_setsigmask(setup.attr(), &empty));
    // A new session (a browser, say) also leads its own group: the group kill still works.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    flags |= options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    check(::posix_spawnattr_setflags(setup.attr(), flags));

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (const int err = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ)) {
        OSError::raise_errno(err, argv[0]);
    }
    Child child(pid);

    RunResult result;
    bool finished_in_time = true;
    if (options.capture_output) {
        out_pipe->write_end.reset();
        err_pipe->write_end.reset();
        finished_in_time = drain(out_pipe->read_end, err_pipe->read_end, result.out, result.err, deadline);
    }
    std::optional<int> code;
    if (finished_in_time) code = wait_until(child, deadline);
    if (!code) {
        result.timed_out = true;
        child.kill_group();
        if (options.capture_output) {
            // What the killed group wrote is still worth having; a descendant that left the
            // group may hold the pipes open, so the reading is bounded.
            drain(out_pipe->read_end, err_pipe->read_end, result.out, result.err,
                  Clock::now() + std::chrono::milliseconds(500));
        }
        code = child.wait_blocking();
    }
    result.exit_code = *code;
    return result;
}

}  // namespace base::process
