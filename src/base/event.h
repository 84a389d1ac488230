#pragma once
// A flag that threads wait on: set, clear, is_set, wait with a time-out.
#include <condition_variable>
#include <mutex>
#include <optional>

namespace base {

class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until set or until `timeout_seconds` passed (forever when nothing); returns
    // whether the flag is set. A zero or negative time-out only looks.
    bool wait(std::optional<double> timeout_seconds = std::nullopt) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace base
