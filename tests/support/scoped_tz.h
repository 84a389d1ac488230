#pragma once
// A time zone for one scope: local-time rules (clip names, day logs, the clock's local
// forms) depend on it. The C library reads TZ again (tzset) at each change and at the end.
#include <time.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace test_support {

class ScopedTz {
public:
    // Keeps the zone as it is until set() changes it.
    ScopedTz() = default;
    explicit ScopedTz(const std::string& zone) { set(zone); }
    ~ScopedTz() {
        tz_.reset();
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

    void set(const std::string& zone) {
        tz_->set(zone);
        ::tzset();
    }

private:
    static std::optional<std::string> current() {
        const char* zone = ::getenv("TZ");
        return zone ? std::optional<std::string>(zone) : std::nullopt;
    }
    // Ended in the destructor's body, so the zone is read again once TZ is back.
    std::optional<ScopedEnv> tz_{std::in_place, "TZ", current()};
};

}  // namespace test_support
