/*
 * A flag guarded by one mutex: set() raises it and wakes every waiter, clear() lowers it without
 * waking anyone, and wait() blocks on the condition variable until the flag is up or a deadline
 * passes.
 */
#include "base/event.h"

#include <chrono>
#include <cmath>

namespace base {

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool Event::wait(std::optional<double> timeout_seconds) const {
    std::unique_lock lock(mutex_);
    // Beyond about 30 years the deadline would overflow the clock's range; that is forever.
    constexpr double FOREVER = 1e9;
    if (!timeout_seconds || std::isnan(*timeout_seconds) || *timeout_seconds >= FOREVER) {
        cv_.wait(lock, [this] { return flag_; });
        return true;
    }
    // A zero or negative time-out reports the flag without blocking.
    if (*timeout_seconds <= 0) return flag_;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(*timeout_seconds));
    return cv_.wait_until(lock, deadline, [this] { return flag_; });
}

}  // namespace base
