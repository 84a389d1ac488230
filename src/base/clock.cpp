#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <time.h>

#include "base/error.h"
#include "base/internal/clock.h"
#include "base/numbers.h"

namespace base::clock {

namespace {

thread_local int zone_scopes = 0;

// With TZ unset, tzset reads /etc/localtime again when it changed (the C library compares
// its device, inode and time); localtime_r alone never does. tzset takes the C library's
// zone lock, as localtime_r does, so conversions on other threads see the old zone or the
// new one whole.
void look_at_zone() { ::tzset(); }

void follow_zone() {
    if (zone_scopes == 0) look_at_zone();
}

std::string seconds_text(const std::tm& tm) {
    std::string out;
    out += numbers::zero_padded(tm.tm_year + 1900LL, 4);
    out.push_back('-');
    out += numbers::zero_padded(tm.tm_mon + 1, 2);
    out.push_back('-');
    out += numbers::zero_padded(tm.tm_mday, 2);
    out.push_back('T');
    out += numbers::zero_padded(tm.tm_hour, 2);
    out.push_back(':');
    out += numbers::zero_padded(tm.tm_min, 2);
    out.push_back(':');
    out += numbers::zero_padded(tm.tm_sec, 2);
    return out;
}

std::tm local_tm(std::time_t t) {
    follow_zone();
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) {
        // Only for moments beyond year 2^31; the epoch keeps the text well-formed.
        const std::time_t zero = 0;
        ::gmtime_r(&zero, &tm);
    }
    return tm;
}

timespec now_spec() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// A day of the proleptic Gregorian calendar; ok() tells whether the fields make one.
std::chrono::year_month_day date(std::int64_t year, int month, int day) {
    return {std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
            std::chrono::day(static_cast<unsigned>(day))};
}

// The wall-clock fields read as if they were UTC, in seconds since the epoch.
std::int64_t utc_seconds(std::int64_t year, int month, int day, int hour, int minute, int second) {
    return std::int64_t{std::chrono::sys_days(date(year, month, day)).time_since_epoch().count()} * 86400 +
           hour * 3600 + minute * 60 + second;
}

// Local wall-clock time of moment u, as utc_seconds of its fields.
std::optional<std::int64_t> local(std::int64_t u) {
    const auto t = static_cast<std::time_t>(u);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    return utc_seconds(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

MachineZone::MachineZone() {
    if (zone_scopes++ == 0) look_at_zone();
}

MachineZone::~MachineZone() { --zone_scopes; }

std::string local_seconds(std::time_t t) { return seconds_text(local_tm(t)); }

std::string now_local_seconds() { return local_seconds(now_spec().tv_sec); }

std::string now_local_iso_micro() {
    const timespec ts = now_spec();
    const std::tm tm = local_tm(ts.tv_sec);
    std::string out = seconds_text(tm);
    const long micro = ts.tv_nsec / 1000;
    // Like an ISO writer that shows a fraction only when there is one.
    if (micro != 0) {
        out.push_back('.');
        out += numbers::zero_padded(micro, 6);
    }
    long offset = tm.tm_gmtoff;
    out.push_back(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    out += numbers::zero_padded(offset / 3600, 2);
    out.push_back(':');
    out += numbers::zero_padded(offset / 60 % 60, 2);
    if (offset % 60 != 0) {
        out.push_back(':');
        out += numbers::zero_padded(offset % 60, 2);
    }
    return out;
}

LocalDateTime from_timestamp(double seconds) {
    if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
    double whole = 0;
    double fraction = std::modf(seconds, &whole) * 1e6;
    fraction = numbers::round_half_even(fraction, 0);
    if (fraction >= 1e6) {
        fraction -= 1e6;
        whole += 1.0;
    } else if (fraction < 0) {
        fraction += 1e6;
        whole -= 1.0;
    }
    // Beyond what a 64-bit time_t and the calendar's years 1..9999 hold, as the system's
    // own conversion refuses them.
    if (!(std::fabs(whole) < 9.2e18)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    const auto t = static_cast<std::time_t>(whole);
    follow_zone();
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    if (tm.tm_year + 1900LL < 1 || tm.tm_year + 1900LL > 9999) {
        throw ValueError("year " + numbers::integer(tm.tm_year + 1900LL) + " is out of range");
    }
    LocalDateTime result;
    result.year = tm.tm_year + 1900;
    result.month = tm.tm_mon + 1;
    result.day = tm.tm_mday;
    result.hour = tm.tm_hour;
    result.minute = tm.tm_min;
    result.second = tm.tm_sec;
    result.microsecond = static_cast<int>(fraction);
    return result;
}

std::optional<std::int64_t> local_to_epoch(const LocalDateTime& dt) {
    if (dt.year < 1 || dt.year > 9999 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31 ||
        !date(dt.year, dt.month, dt.day).ok() || dt.hour < 0 || dt.hour > 23 || dt.minute < 0 || dt.minute > 59 || dt.second < 0 || dt.second > 59 || dt.microsecond < 0 || dt.microsecond > 999999) {
        return std::nullopt;
    }
    // Solves t = local(u) for u: the first solution in a repeated hour; in a skipped hour,
    // the later of the two candidates, which applies the offset from before the change.
    follow_zone();
    constexpr std::int64_t MAX_FOLD_SECONDS = 24 * 3600;
    const std::int64_t t = utc_seconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
    const auto lt = local(t);
    if (!lt) return std::nullopt;
    const std::int64_t a = *lt - t;
    const std::int64_t u1 = t - a;
    const auto t1 = local(u1);
    if (!t1) return std::nullopt;
    std::int64_t b = 0;
    if (*t1 == t) {
        const std::int64_t probe = u1 - MAX_FOLD_SECONDS;
        const auto lp = local(probe);
        if (!lp) return std::nullopt;
        b = *lp - probe;
        if (a == b) return u1;
    } else {
        b = *t1 - u1;
    }
    const std::int64_t u2 = t - b;
    const auto t2 = local(u2);
    if (!t2) return std::nullopt;
    if (*t2 == t) return u2;
    if (*t1 == t) return u1;
    return std::max(u1, u2);
}

namespace {
// Read on every call from any thread; NaN stands for "no fixed now".
std::atomic<double>& fixed_now() {
    static std::atomic<double> value{std::numeric_limits<double>::quiet_NaN()};
    return value;
}
}  // namespace

void detail::set_now_for_tests(std::optional<double> seconds) {
    fixed_now().store(seconds.value_or(std::numeric_limits<double>::quiet_NaN()));
}

double now_seconds() {
    if (const double fixed = fixed_now().load(); !std::isnan(fixed)) return fixed;
    // Whole nanoseconds divided once, as the system's own float clock does.
    const timespec ts = now_spec();
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    if (ns % 1'000'000'000 == 0) return static_cast<double>(ns / 1'000'000'000);
    return static_cast<double>(ns) / 1e9;
}

}  // namespace base::clock
