// The bounded pool that bridge calls run on, with its own small instances.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "kit/internal/call_pool.h"
#include "kit/log.h"
#include "support/kit_display.h"
#include "support/mount_ns.h"

namespace {

using kit::detail::CallPool;
using testsupport::wait_until;
using WhenFull = CallPool::WhenFull;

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

TEST(CallPool, AFullRefusingPoolRefusesTheNextCallAndReusesItsWorkersOnceFree) {
    CallPool pool(3, std::chrono::seconds(30), WhenFull::Refuse);
    Gate gate;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return gate.holding() == 3; })) << "holding " << gate.holding();
    EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Full);
    EXPECT_EQ(pool.workers(), 3u);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return gate.finished() == 3; }));
    // The idle workers take new calls; none is added. A worker is free again a moment after
    // its task returns, so on a busy machine a call may still find all three at work.
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_until([&] { return pool.submit([&] { ++ran; }) == CallPool::Start::Started; }));
    }
    ASSERT_TRUE(wait_until([&] { return ran == 3; }));
    EXPECT_EQ(pool.workers(), 3u);
}

TEST(CallPool, AFullQueueingPoolRunsLaterCallsInTurnOnItsOwnWorkers) {
    CallPool pool(1, std::chrono::seconds(30), WhenFull::Queue);
    Gate gate;
    EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return gate.holding() == 1; })) << "holding " << gate.holding();
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(pool.submit([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        }),
                  CallPool::Start::Queued);
    }
    EXPECT_EQ(pool.workers(), 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty()) << "a call ran past the bound";
    }
    gate.open();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return order.size() == 6;
    })) << "queued calls did not all run";
    EXPECT_EQ(pool.workers(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "first come, first served";
}

TEST(CallPool, AThreadThatCannotStartRefusesThatCallAloneAndCostsNoSlot) {
    for (WhenFull when_full : {WhenFull::Refuse, WhenFull::Queue}) {
        SCOPED_TRACE(when_full == WhenFull::Refuse ? "refusing pool" : "queueing pool");
        bool fail = true;
        std::mutex mutex;
        CallPool pool(2, std::chrono::seconds(30), when_full, [&](std::function<void()> body) {
            {
                std::lock_guard lock(mutex);
                if (fail) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
            }
            kit::detail::std_thread_starter()(std::move(body));
        });
        // No worker would ever come for a call in line: refused either way.
        std::atomic<int> ran{0};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.submit([&] { ++ran; }), CallPool::Start::NoThread);
        EXPECT_EQ(pool.workers(), 0u);
        {
            std::lock_guard lock(mutex);
            fail = false;
        }
        Gate gate;
        EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
        ASSERT_TRUE(wait_until([&] { return gate.holding() == 1; }));
        {
            std::lock_guard lock(mutex);
            fail = true;
        }
        // With a worker that comes back, a queueing pool puts the call in line instead.
        const auto outcome = pool.submit(gate.task());
        EXPECT_EQ(outcome, when_full == WhenFull::Queue ? CallPool::Start::Queued : CallPool::Start::NoThread);
        EXPECT_EQ(pool.workers(), 1u);
        {
            std::lock_guard lock(mutex);
            fail = false;
        }
        // The slot the failed start took is free again.
        EXPECT_EQ(pool.submit(gate.task()), CallPool::Start::Started);
        ASSERT_TRUE(wait_until([&] { return gate.holding() == 2; }));
        gate.open();
        const int accepted = when_full == WhenFull::Queue ? 3 : 2;
        ASSERT_TRUE(wait_until([&] { return gate.finished() == accepted; })) << gate.finished() << " finished";
        EXPECT_EQ(ran, 0);
    }
}

TEST(CallPool, AtTheUsersRealThreadLimitOnlyCallsWithNoWorkerToWaitForAreRefused) {
    // As a user with a low process limit (root is not held to one): threads run out long
    // before either pool's bound. A refusing pool refuses each call past that point on its
    // own; a queueing pool runs them all on the workers it could start.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody, a user with no other process, whose thread limit the test sets";
    auto outcome = test_support::run_as_nobody([] {
        rlimit limit{30, 30};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("no limit");
        std::string out;
        for (WhenFull when_full : {WhenFull::Refuse, WhenFull::Queue}) {
            CallPool pool(128, std::chrono::milliseconds(50), when_full);
            Gate gate;
            int counts[4] = {};
            for (int i = 0; i < 200; ++i) ++counts[static_cast<int>(pool.submit(gate.task()))];
            const int started = counts[static_cast<int>(CallPool::Start::Started)];
            const int accepted = started + counts[static_cast<int>(CallPool::Start::Queued)];
            if (!wait_until([&] { return gate.holding() == started; })) return std::string("calls did not start");
            gate.open();
            if (!wait_until([&] { return gate.finished() == accepted; })) return std::string("calls did not finish");
            // Once the held threads are free again, a call runs as before.
            std::atomic<bool> ran{false};
            pool.submit([&] { ran = true; });
            if (!wait_until([&] { return ran.load(); })) return std::string("no call after the limit");
            // The next pool starts with every thread this one had.
            if (!wait_until([&] { return pool.workers() == 0; })) return std::string("idle workers stayed");
            for (int n : counts) out += std::to_string(n) + " ";
        }
        return out;
    });
    ASSERT_TRUE(outcome.has_value()) << "the child could not become nobody, or died";
    int refusing[4], queueing[4];
    ASSERT_EQ(std::sscanf(outcome->c_str(), "%d %d %d %d %d %d %d %d", &refusing[0], &refusing[1], &refusing[2],
                          &refusing[3], &queueing[0], &queueing[1], &queueing[2], &queueing[3]),
              8)
        << *outcome;
    // Started, Queued, Full, NoThread.
    EXPECT_GT(refusing[0], 0);
    EXPECT_LT(refusing[0], 30);
    EXPECT_EQ(refusing[1], 0);
    EXPECT_EQ(refusing[2], 0);
    EXPECT_EQ(refusing[3], 200 - refusing[0]);
    EXPECT_GT(queueing[0], 0);
    EXPECT_LT(queueing[0], 30);
    EXPECT_EQ(queueing[1], 200 - queueing[0]);
    EXPECT_EQ(queueing[2] + queueing[3], 0);
}

TEST(CallPool, IdleWorkersLeaveAndAnEscapingErrorEndsOnlyItsTaskAndIsLogged) {
    std::mutex mutex;
    std::vector<std::string> errors;
    auto id = kit::logger().add_handler([&](const kit::LogRecord& r) {
        std::lock_guard lock(mutex);
        if (r.level == kit::Level::Error) errors.push_back(r.message);
    });
    CallPool pool(4, std::chrono::milliseconds(50), WhenFull::Queue);
    EXPECT_EQ(pool.submit([] { throw std::runtime_error("escaped"); }), CallPool::Start::Started);
    EXPECT_EQ(pool.submit([] { throw 7; }), CallPool::Start::Started);
    std::atomic<bool> ran{false};
    EXPECT_EQ(pool.submit([&] { ran = true; }), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(wait_until([&] { return pool.workers() == 0; }, 10.0)) << pool.workers() << " workers still idle";
    kit::logger().remove_handler(id);
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE((errors[0] + errors[1]).find("escaped"), std::string::npos) << errors[0] << " / " << errors[1];
}

}  // namespace
