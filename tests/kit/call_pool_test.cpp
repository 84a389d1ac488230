// The bounded pool that bridge calls run on, with its own small instances.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kit/internal/call_pool.h"
#include "support/kit_display.h"
#include "support/mount_ns.h"

namespace {

using kit::internal::CallPool;
using testsupport::wait_until;

// Tasks that hold their worker until opened.
class Gate {
public:
    std::function<void()> task() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++holding_;
            cv_.wait(lock, [&] { return open_; });
            --holding_;
            ++finished_;
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    int finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int holding_ = 0;
    int finished_ = 0;
};

TEST(CallPool, AFullPoolRefusesTheNextCallAndReusesItsWorkersOnceFree) {
    CallPool pool(3, std::chrono::seconds(30));
    Gate gate;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return gate.holding() == 3; })) << "holding " << gate.holding();
    EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Full);
    EXPECT_EQ(pool.workers(), 3u);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return gate.finished() == 3; }));
    // The idle workers take new calls; none is added.
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.submit([&] { ++ran; }), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return ran == 3; }));
    EXPECT_EQ(pool.workers(), 3u);
}

TEST(CallPool, AThreadThatCannotStartRefusesThatCallAloneAndCostsNoSlot) {
    bool fail = true;
    std::mutex mutex;
    CallPool pool(2, std::chrono::seconds(30), [&](std::function<void()> body) {
        {
            std::lock_guard lock(mutex);
            if (fail) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
        }
        kit::internal::std_thread_starter()(std::move(body));
    });
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.submit([&] { ++ran; }), CallPool::Start::NoThread);
    EXPECT_EQ(pool.workers(), 0u);
    {
        std::lock_guard lock(mutex);
        fail = false;
    }
    // Both slots are still there once threads can be had again.
    Gate gate;
    EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
    EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return gate.holding() == 2; }));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return gate.finished() == 2; }));
    EXPECT_EQ(ran, 0);
}

TEST(CallPool, AtTheUsersRealThreadLimitCallsAreRefusedAndTheProcessGoesOn) {
    // As a user with a low process limit (root is not held to one): threads run out long
    // before the pool's bound, and each call past that point is refused on its own.
    auto outcome = test_support::run_as_nobody([] {
        rlimit limit{30, 30};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("no limit");
        CallPool pool(128, std::chrono::seconds(30));
        Gate gate;
        int started = 0, refused = 0, full = 0;
        for (int i = 0; i < 200; ++i) {
            switch (pool.submit(gate.task())) {
                case CallPool::Start::Started: ++started; break;
                case CallPool::Start::NoThread: ++refused; break;
                case CallPool::Start::Full: ++full; break;
            }
        }
        if (!wait_until([&] { return gate.holding() == started; })) return std::string("calls did not start");
        gate.open();
        if (!wait_until([&] { return gate.finished() == started; })) return std::string("calls did not finish");
        // Once the held threads are free again, a call runs as before.
        std::atomic<bool> ran{false};
        pool.submit([&] { ran = true; });
        if (!wait_until([&] { return ran.load(); })) return std::string("no call after the limit");
        return std::to_string(started) + " " + std::to_string(refused) + " " + std::to_string(full);
    });
    ASSERT_TRUE(outcome.has_value()) << "the child could not become nobody, or died";
    int started = -1, refused = -1, full = -1;
    ASSERT_EQ(std::sscanf(outcome->c_str(), "%d %d %d", &started, &refused, &full), 3) << *outcome;
    EXPECT_GT(started, 0);
    EXPECT_LT(started, 30);
    EXPECT_EQ(refused, 200 - started);
    EXPECT_EQ(full, 0);
}

TEST(CallPool, IdleWorkersLeaveAndAnEscapingErrorEndsOnlyItsTask) {
    CallPool pool(4, std::chrono::milliseconds(50));
    EXPECT_EQ(pool.submit([] { throw std::runtime_error("escaped"); }), CallPool::Start::Started);
    std::atomic<bool> ran{false};
    EXPECT_EQ(pool.submit([&] { ran = true; }), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(wait_until([&] { return pool.workers() == 0; }, 10.0)) << pool.workers() << " workers still idle";
}

}  // namespace
