/*
 * Checks base::Event, a flag that threads set, clear and wait on with an optional timeout in
 * seconds.
 */
#include "base/event.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A zero or negative timeout returns the flag at once without blocking, and wait() with no timeout
// returns true once the flag is set.
TEST(Event, SetClearAndZeroWaitOnlyLooks) {
    base::Event event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(-1));
    event.set();
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait());
    event.clear();
    EXPECT_FALSE(event.wait(0));
}

TEST(Event, WaitTimesOutOrWakesOnSet) {
    base::Event event;
    auto start = Clock::now();
    EXPECT_FALSE(event.wait(0.2));
    // The bound of 0.19 rather than 0.2 allows 10 ms of clock slack.
    EXPECT_GE(seconds_since(start), 0.19);

    start = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event.set();
    });
    EXPECT_TRUE(event.wait(1e300));  // beyond any clock's range: waits until set
    EXPECT_LT(seconds_since(start), 5.0);
    setter.join();
}

}  // namespace
