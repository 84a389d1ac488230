// The bounded pool that bridge calls run on, with its own small instances.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kit/internal/call_pool.h"
#include "support/kit_display.h"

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

TEST(CallPool, IdleWorkersLeaveAndAnEscapingErrorEndsOnlyItsTask) {
    CallPool pool(4, std::chrono::milliseconds(50));
    EXPECT_EQ(pool.submit([] { throw std::runtime_error("escaped"); }), CallPool::Start::Started);
    std::atomic<bool> ran{false};
    EXPECT_EQ(pool.submit([&] { ran = true; }), CallPool::Start::Started);
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(wait_until([&] { return pool.workers() == 0; }, 10.0)) << pool.workers() << " workers still idle";
}

}  // namespace
