#include "platform/sys.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <iostream>
#include <thread>

#include "base/error.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// A handler installed without SA_RESTART, so a blocked call returns EINTR the way it does
// under the GUI toolkit's own handlers.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

bool cloexec(int fd) { return ::fcntl(fd, F_GETFD) & FD_CLOEXEC; }

// Whether thread `tid` of this process is asleep inside the system call `number`, as the
// kernel reports it; a signal sent then interrupts that very call.
bool sleeping_in_syscall(pid_t tid, long number) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return static_cast<bool>(in >> current) && current == number;
}

TEST(Sys, BlockingCallsGoOnAfterASignal) {
    InterruptingSignal handler;
    auto [reader, writer] = platform::sys::pipe2();
    signals_seen = 0;
    std::string got;
    std::exception_ptr error;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        try {
            char buffer[8];
            tid = ::gettid();
            got.assign(buffer, platform::sys::read(reader.get(), buffer, sizeof buffer));
        } catch (...) {
            error = std::current_exception();
        }
        returned = true;
    });
    // Standard signals merge when one is still pending, and a loaded machine may not run
    // the thread for a while, so each signal is sent only once the thread sleeps inside
    // read(2), and the next only once the handler has run: every one of them interrupts
    // the read itself.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto wait_for = [&](const char* what, const std::function<bool()>& done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::pthread_kill(blocked.native_handle(), SIGUSR1);  // lets a stuck read end
                ADD_FAILURE() << "gave up waiting for " << what;
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    bool ok = true;
    for (int i = 0; ok && i < 3 && !returned; ++i) {
        ok = wait_for("the reader to sleep in read(2)", [&] {
            return returned || (tid != 0 && sleeping_in_syscall(tid, SYS_read));
        });
        if (!ok || returned) break;
        const int before = signals_seen;
        ::pthread_kill(blocked.native_handle(), SIGUSR1);
        ok = wait_for("the signal handler to run", [&] { return signals_seen > before; });
    }
    // A read that gave up on EINTR has returned by now, with no data written yet.
    ASSERT_EQ(platform::sys::write(writer.get(), "late", 4), 4u);
    blocked.join();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            FAIL() << "read gave up: " << base::describe_error(e);
        }
    }
    EXPECT_TRUE(ok);
    EXPECT_GE(signals_seen, 3);
    EXPECT_EQ(got, "late");
}

TEST(Sys, TheInterruptedPollWaitsOnlyWhatIsLeft) {
    InterruptingSignal handler;
    auto [reader, writer] = platform::sys::pipe2();
    const pthread_t waiter = ::pthread_self();
    using Clock = std::chrono::steady_clock;
    // Signals come more often than the time-out for as long as the poll waits (a few
    // seconds at most): a poll that began its whole time-out again after each one would
    // not end before they stop. That premise rests on the signalling thread keeping its
    // pace, which a loaded machine can break: its longest gap says whether it held, and when
    // it did not, the verdict is inconclusive and the poll is tried with a longer time-out.
    for (auto timeout = 200ms;; timeout *= 2) {
        std::atomic<bool> poll_ended{false};
        Clock::duration longest_gap{0};
        const auto start = Clock::now();
        const auto stop = start + 15 * timeout;
        auto last = start;  // the last signal sent
        std::thread interrupter([&, waiter] {
            while (!poll_ended && Clock::now() < stop) {
                std::this_thread::sleep_for(timeout / 8);
                if (poll_ended) break;
                ::pthread_kill(waiter, SIGUSR1);
                const auto now = Clock::now();
                longest_gap = std::max(longest_gap, now - last);
                last = now;
            }
        });
        pollfd p{reader.get(), POLLIN, 0};
        const int ready = platform::sys::poll(&p, 1, timeout);
        const auto ended = Clock::now();
        poll_ended = true;
        interrupter.join();
        if (last < ended) longest_gap = std::max(longest_gap, ended - last);
        EXPECT_EQ(ready, 0);
        EXPECT_GE(ended - start, timeout);
        if (ended < stop && longest_gap >= timeout * 3 / 4) {
            std::cout << "inconclusive with a time-out of " << timeout.count() << " ms: the signals paused for "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count() << " ms\n";
            if (timeout < 3200ms) continue;
            FAIL() << "inconclusive five times over: the machine is too slow to keep the signals' pace";
        }
        EXPECT_LT(ended, stop) << "the poll waited out the signals: each one began the whole time-out again";
        break;
    }
}

TEST(Sys, EveryNewDescriptorIsCloseOnExec) {
    auto listener = platform::sys::socket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::sys::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    platform::sys::listen(listener.get(), 1);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto client = platform::sys::socket(AF_INET, SOCK_STREAM);
    platform::sys::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    auto accepted = platform::sys::accept4(listener.get());
    auto [reader, writer] = platform::sys::pipe2();
    auto file = platform::sys::open("/dev/null", O_RDONLY);
    auto root = platform::sys::open("/", O_PATH | O_DIRECTORY);
    auto below = platform::sys::openat(root.get(), "dev/null", O_RDONLY);
    auto resolved = platform::sys::openat2(root.get(), "dev/null", O_RDONLY, 0);
    auto copy = platform::sys::dup(STDIN_FILENO);

    const std::pair<const char*, int> made[] = {
        {"socket", listener.get()}, {"accept4", accepted.get()}, {"pipe2 read end", reader.get()},
        {"pipe2 write end", writer.get()}, {"open", file.get()}, {"openat", below.get()},
        {"dup", copy.get()},
    };
    for (const auto& [call, fd] : made) EXPECT_TRUE(cloexec(fd)) << call;
    if (resolved) {
        EXPECT_TRUE(cloexec(resolved->get())) << "openat2";
    }
}

TEST(Sys, FailuresRaiseTheKindAndNameTheCall) {
    struct Case {
        const char* why;
        std::function<void()> call;
        std::string message;
        int err;
    };
    const Case cases[] = {
        {"a missing file", [] { platform::sys::open("/no/such/file", O_RDONLY); },
         "open: [Errno 2] No such file or directory", ENOENT},
        {"a closed descriptor", [] { platform::sys::fstat(-1); }, "fstat: [Errno 9] Bad file descriptor", EBADF},
        {"a path holding NUL", [] { platform::sys::open(std::string("/dev/null\0x", 11), O_RDONLY); },
         "open: [Errno 22] Invalid argument", EINVAL},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.why << ": no error";
        } catch (const base::OSError& e) {
            EXPECT_EQ(e.what(), c.message) << c.why;
            EXPECT_EQ(e.error_number(), c.err) << c.why;
        }
    }
    // The kind and the description stay the system's.
    EXPECT_THROW(platform::sys::open("/no/such/file", O_RDONLY), base::FileNotFoundError);
    try {
        platform::sys::open("/no/such/file", O_RDONLY);
    } catch (const base::OSError& e) {
        EXPECT_EQ(base::describe_error(e), "FileNotFoundError(2, 'No such file or directory')");
    }
}

TEST(Sys, SendingToAPeerThatLeftFailsWithoutSigpipe) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::UniqueFd ours(pair[0]);
    ::close(pair[1]);
    // Without MSG_NOSIGNAL this would end the test binary with SIGPIPE.
    try {
        platform::sys::send(ours.get(), "x", 1);
        ADD_FAILURE() << "send to a closed peer succeeded";
    } catch (const base::OSError& e) {
        EXPECT_EQ(e.error_number(), EPIPE);
        EXPECT_EQ(base::error_type_name(e), "BrokenPipeError");
    }
}

}  // namespace
