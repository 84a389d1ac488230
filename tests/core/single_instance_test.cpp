#include "core/internal/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>

namespace {

// The lock port is fixed and machine-wide, so every scenario runs in a child process
// with a network namespace of its own: test programs running in parallel, or a real
// instance on this machine, cannot disturb it, and it cannot disturb them.
constexpr int NO_NAMESPACE = 77;

#define CHILD_CHECK(cond)                                                             \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::cerr << __FILE__ << ":" << __LINE__ << ": failed: " #cond << std::endl; \
            return 1;                                                                 \
        }                                                                             \
    } while (0)

bool bring_loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_isolated(const std::function<int()>& body) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()) ::_exit(NO_NAMESPACE);
        ::_exit(body());
    }
    int rc = wait_status(pid);
    if (rc == NO_NAMESPACE) GTEST_SKIP() << "cannot make a private network namespace";
    EXPECT_EQ(rc, 0) << "the isolated scenario failed (see its message above)";
}

// A separate launch: true when acquire() succeeded in a new process.
bool acquire_in_new_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(core::single_instance::acquire() ? 0 : 1);
    return wait_status(pid) == 0;
}

struct Holder {
    pid_t pid = -1;
    bool acquired = false;
    pid_t grandchild = -1;
};

// A launch that takes the lock, optionally starts a long-running child program with a
// plain fork and exec (as the relaunch step does), and then keeps running.
Holder start_holder(bool start_child_program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        pid_t report[2] = {core::single_instance::acquire() ? 1 : 0, -1};
        if (start_child_program) {
            // Reported only once the exec happened: before it, the forked child still
            // holds every descriptor, close-on-exec ones included.
            int exec_done[2];
            if (::pipe2(exec_done, O_CLOEXEC) != 0) ::_exit(1);
            report[1] = ::fork();
            if (report[1] == 0) {
                ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(exec_done[1]);
            char ignored_byte;
            while (::read(exec_done[0], &ignored_byte, 1) < 0 && errno == EINTR) {
            }
        }
        ssize_t ignored = ::write(fds[1], report, sizeof report);
        (void)ignored;
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t report[2] = {0, -1};
    ssize_t n = ::read(fds[0], report, sizeof report);
    ::close(fds[0]);
    if (n != static_cast<ssize_t>(sizeof report)) return {pid, false, -1};
    return {pid, report[0] == 1, report[1]};
}

void end_by_crash(pid_t pid) {
    ::kill(pid, SIGKILL);
    wait_status(pid);
}

int connect_to_lock() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(core::single_instance::detail::LOCK_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST(SingleInstance, SecondLaunchGivesWayUntilTheFirstEndsEvenByACrash) {
    run_isolated([] {
        Holder first = start_holder(false);
        CHILD_CHECK(first.acquired);
        CHILD_CHECK(!acquire_in_new_process());
        end_by_crash(first.pid);
        CHILD_CHECK(acquire_in_new_process());  // at once, no retry
        return 0;
    });
}

TEST(SingleInstance, SecondCallInHolderFailsAndKeepsTheLockSilent) {
    run_isolated([] {
        CHILD_CHECK(core::single_instance::acquire());
        CHILD_CHECK(!core::single_instance::acquire());
        CHILD_CHECK(!acquire_in_new_process());

        // A client may be queued, but the lock never says anything.
        int client = connect_to_lock();
        CHILD_CHECK(client >= 0);
        timeval timeout{0, 300000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte;
        ssize_t got = ::recv(client, &byte, 1, 0);
        int err = errno;
        CHILD_CHECK(got < 0 && (err == EAGAIN || err == EWOULDBLOCK));
        ::close(client);
        return 0;
    });
}

TEST(SingleInstance, PortHeldByAnotherProgramRefuses) {
    run_isolated([] {
        int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(core::single_instance::detail::LOCK_PORT);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CHILD_CHECK(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        // Bound but not listening already blocks the lock.
        CHILD_CHECK(!acquire_in_new_process());
        CHILD_CHECK(::listen(other, 5) == 0);
        CHILD_CHECK(!acquire_in_new_process());
        ::close(other);
        CHILD_CHECK(acquire_in_new_process());
        return 0;
    });
}

TEST(SingleInstance, ChildProgramsDoNotInheritTheLock) {
    run_isolated([] {
        Holder holder = start_holder(true);
        CHILD_CHECK(holder.acquired);
        CHILD_CHECK(holder.grandchild > 0);
        end_by_crash(holder.pid);
        // The child program still runs; the port must be free all the same.
        bool relaunch_gets_lock = acquire_in_new_process();
        ::kill(holder.grandchild, SIGKILL);
        CHILD_CHECK(relaunch_gets_lock);
        return 0;
    });
}

}  // namespace
