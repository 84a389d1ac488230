#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/internal/clock.h"
#include "base/numbers.h"

namespace base::clock {

namespace {

// ---------------------------------------------------------------- the zone, read once

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since the epoch of a day of the proleptic Gregorian calendar, for any year a 64-bit
// count of seconds reaches.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month, day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {era * 400 + yoe + (m <= 2), m, d};
}

bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(std::int64_t y, int m) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : DAYS[m - 1];
}

// The yearly rule of a POSIX TZ text ("EST5EDT,M3.2.0,M11.1.0"), which a zone file also
// carries for the moments after its last listed change.
struct ChangeDay {
    enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
    int number = 0, month = 0, week = 0;
    std::int32_t time = 2 * 3600;  // local time of day, in the offset before the change

    // Seconds since the epoch of the change in `year`, as a UTC reading of its local time.
    std::int64_t local_seconds_in(std::int64_t year) const {
        const std::int64_t jan1 = days_from_civil(year, 1, 1);
        std::int64_t day = 0;
        switch (kind) {
            case Kind::Julian1: day = jan1 + number - 1 + (leap_year(year) && number >= 60); break;
            case Kind::Julian0: day = jan1 + number; break;
            case Kind::MonthWeekDay: {
                const std::int64_t first = days_from_civil(year, month, 1);
                const int first_weekday = static_cast<int>(first + 4 - floor_div(first + 4, 7) * 7);  // 0 is a Sunday
                int d = (number - first_weekday + 7) % 7 + 7 * (week - 1);
                while (d >= days_in_month(year, month)) d -= 7;
                day = first + d;
                break;
            }
        }
        return day * 86400 + time;
    }
};

struct YearlyRule {
    std::int32_t standard = 0;  // offsets east of UTC
    std::optional<std::int32_t> daylight;
    ChangeDay start{ChangeDay::Kind::MonthWeekDay, 0, 3, 2}, end{ChangeDay::Kind::MonthWeekDay, 0, 11, 1};

    std::int32_t offset_at(std::int64_t u) const {
        if (!daylight) return standard;
        // Before 1970 the C library places the changes on 1970's days, so a rule text gives
        // old moments the offsets it gives in 1970; the same here, so that a time reads alike
        // through either.
        const std::int64_t year = std::max<std::int64_t>(1970, civil_from_days(floor_div(u, 86400)).year);
        const std::int64_t begins = start.local_seconds_in(year) - standard;
        const std::int64_t ends = end.local_seconds_in(year) - *daylight;
        const bool summer = begins < ends ? begins <= u && u < ends : !(ends <= u && u < begins);
        return summer ? *daylight : standard;
    }
};

// Reads a POSIX TZ text; nothing when it is not one.
class RuleText {
public:
    explicit RuleText(std::string_view text) : s_(text) {}

    std::optional<YearlyRule> parse() {
        YearlyRule rule;
        if (!name()) return std::nullopt;
        const auto standard = clock_time(24);
        if (!standard) return std::nullopt;
        rule.standard = -*standard;
        if (done()) return rule;
        if (!name()) return std::nullopt;
        rule.daylight = rule.standard + 3600;
        if (!done() && peek() != ',') {
            const auto daylight = clock_time(24);
            if (!daylight) return std::nullopt;
            rule.daylight = -*daylight;
        }
        if (done()) return rule;
        if (!take(',') || !change_day(rule.start) || !take(',') || !change_day(rule.end) || !done())
            return std::nullopt;
        return rule;
    }

private:
    bool done() const { return i_ == s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    bool digit() const { return peek() >= '0' && peek() <= '9'; }
    std::optional<int> number(int most) {
        if (!digit()) return std::nullopt;
        int n = 0;
        while (digit()) {
            n = n * 10 + (s_[i_++] - '0');
            if (n > most) return std::nullopt;
        }
        return n;
    }
    bool name() {
        const std::size_t from = i_;
        if (take('<')) {
            while (!done() && peek() != '>') ++i_;
            if (!take('>')) return false;
            return i_ - from >= 5;
        }
        while (!done() && std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
        return i_ - from >= 3;
    }
    // [+-]hh[:mm[:ss]], in seconds.
    std::optional<std::int32_t> clock_time(int most_hours) {
        const bool negative = peek() == '-';
        if (peek() == '-' || peek() == '+') ++i_;
        const auto h = number(most_hours);
        if (!h) return std::nullopt;
        std::int32_t seconds = *h * 3600;
        for (int unit : {60, 1}) {
            if (!take(':')) break;
            const auto part = number(59);
            if (!part) return std::nullopt;
            seconds += *part * unit;
        }
        return negative ? -seconds : seconds;
    }
    bool change_day(ChangeDay& day) {
        if (take('J')) {
            const auto n = number(365);
            if (!n || *n < 1) return false;
            day = {ChangeDay::Kind::Julian1, *n};
        } else if (take('M')) {
            const auto m = number(12);
            if (!m || *m < 1 || !take('.')) return false;
            const auto w = number(5);
            if (!w || *w < 1 || !take('.')) return false;
            const auto d = number(6);
            if (!d) return false;
            day = {ChangeDay::Kind::MonthWeekDay, *d, *m, *w};
        } else {
            const auto n = number(365);
            if (!n) return false;
            day = {ChangeDay::Kind::Julian0, *n};
        }
        if (take('/')) {
            const auto t = clock_time(167);
            if (!t) return false;
            day.time = *t;
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// One zone as it was read: the changes a zone file lists, then its yearly rule.
struct Zone {
    std::vector<std::int64_t> changes;         // moments, ascending
    std::vector<std::int32_t> offset_after;    // offset from each change on
    std::int32_t offset_before = 0;            // before the first change
    std::optional<YearlyRule> rule;            // after the last change

    std::int32_t offset_at(std::int64_t u) const {
        if (!changes.empty() && u < changes.front()) return offset_before;
        if (rule && (changes.empty() || u >= changes.back())) return rule->offset_at(u);
        if (changes.empty()) return offset_before;
        const auto it = std::upper_bound(changes.begin(), changes.end(), u);
        return offset_after[static_cast<std::size_t>(it - changes.begin()) - 1];
    }
};

std::uint64_t big_endian(std::string_view d, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    return v;
}

// A compiled zone file (TZif, any version); leap-second tables are not applied, as the
// system's own conversion leaves them out for the zones a desktop uses.
std::optional<Zone> parse_zone_file(std::string_view d) {
    struct Counts {
        std::size_t ut, std, leap, time, type, chars;
    };
    auto header = [&d](std::size_t at) -> std::optional<Counts> {
        if (d.size() < at + 44 || d.substr(at, 4) != "TZif") return std::nullopt;
        auto n = [&](int i) { return static_cast<std::size_t>(big_endian(d, at + 20 + 4 * static_cast<std::size_t>(i), 4)); };
        return Counts{n(0), n(1), n(2), n(3), n(4), n(5)};
    };
    const auto first = header(0);
    if (!first) return std::nullopt;
    auto block_size = [](const Counts& c, std::size_t time_bytes) {
        return c.time * (time_bytes + 1) + c.type * 6 + c.chars + c.leap * (time_bytes + 4) + c.std + c.ut;
    };
    Counts c = *first;
    std::size_t at = 44;
    std::size_t time_bytes = 4;
    if (d[4] >= '2') {
        at = 44 + block_size(c, 4);
        const auto second = header(at);
        if (!second) return std::nullopt;
        c = *second;
        at += 44;
        time_bytes = 8;
    }
    if (c.type == 0 || c.type > 256 || d.size() < at + block_size(c, time_bytes)) return std::nullopt;
    const std::size_t indexes = at + c.time * time_bytes;
    const std::size_t types = indexes + c.time;
    auto type_offset = [&](std::size_t t) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(d, types + t * 6, 4)));
    };
    auto type_daylight = [&](std::size_t t) { return d[types + t * 6 + 4] != 0; };

    Zone zone;
    zone.changes.reserve(c.time);
    zone.offset_after.reserve(c.time);
    for (std::size_t i = 0; i < c.time; ++i) {
        const std::uint64_t raw = big_endian(d, at + i * time_bytes, static_cast<int>(time_bytes));
        const std::int64_t moment = time_bytes == 8 ? static_cast<std::int64_t>(raw)
                                                    : static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        const auto type = static_cast<std::size_t>(static_cast<unsigned char>(d[indexes + i]));
        if (type >= c.type || (!zone.changes.empty() && moment <= zone.changes.back())) return std::nullopt;
        zone.changes.push_back(moment);
        zone.offset_after.push_back(type_offset(type));
    }
    // Before the first change: the first standard-time type, as the C library takes it.
    std::size_t before = 0;
    while (before < c.type && type_daylight(before)) ++before;
    zone.offset_before = type_offset(before < c.type ? before : 0);

    if (time_bytes == 8) {
        const std::string_view footer = d.substr(at + block_size(c, 8));
        if (footer.size() >= 2 && footer.front() == '\n') {
            const std::size_t close = footer.find('\n', 1);
            if (close != std::string_view::npos && close > 1) zone.rule = RuleText(footer.substr(1, close - 1)).parse();
        }
    }
    return zone;
}

// Which file or text the zone comes from, and the file's identity when it was read: the
// same key means the same zone.
struct ZoneKey {
    std::optional<std::string> tz;
    bool found = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;

    void note(const struct stat& st) {
        found = true;
        dev = st.st_dev;
        ino = st.st_ino;
        size = st.st_size;
        mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
        ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    bool operator==(const ZoneKey&) const = default;
};

// Zone files are a few KiB; anything far larger is not one.
constexpr off_t LARGEST_ZONE_FILE = off_t(1) << 20;

// Reads a zone file without waiting on it and without taking what is no regular file.
std::optional<std::string> read_zone_file(const std::string& path, ZoneKey& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LARGEST_ZONE_FILE) return std::nullopt;
    key.note(st);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Where the C library would look: TZ unset is /etc/localtime, TZ empty is UTC, otherwise
// a file (absolute, or below TZDIR) and failing that a POSIX rule text.
struct ZoneSource {
    ZoneKey key;
    std::optional<std::string> path;
    std::string rule_text;
};

ZoneSource zone_source() {
    ZoneSource source;
    const char* tz = std::getenv("TZ");
    if (!tz) {
        source.path = "/etc/localtime";
    } else {
        source.key.tz = tz;
        std::string_view name(tz);
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        source.rule_text = std::string(name);
        if (!name.empty()) {
            if (name.front() == '/') {
                source.path = std::string(name);
            } else {
                const char* dir = std::getenv("TZDIR");
                source.path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
            }
        }
    }
    struct stat st {};
    if (source.path && ::stat(source.path->c_str(), &st) == 0) source.key.note(st);
    return source;
}

std::shared_ptr<const Zone> load_zone(const ZoneSource& source, ZoneKey& key) {
    key = ZoneKey{};
    key.tz = source.key.tz;
    if (source.path) {
        if (const auto bytes = read_zone_file(*source.path, key)) {
            if (auto zone = parse_zone_file(*bytes)) return std::make_shared<const Zone>(std::move(*zone));
        }
    }
    // The key keeps the file's identity even when it held no zone: it is not read again
    // until it changes.
    auto zone = std::make_shared<Zone>();
    if (source.key.tz && !source.rule_text.empty()) {
        if (auto rule = RuleText(source.rule_text).parse()) {
            zone->offset_before = rule->standard;
            zone->rule = std::move(rule);
        }
    }
    return zone;
}

struct ZoneCache {
    std::mutex mutex;
    ZoneKey key;
    std::shared_ptr<const Zone> zone;
};

// Never destroyed: threads may convert times while the process exits.
ZoneCache& zone_cache() {
    static ZoneCache& cache = *new ZoneCache;
    return cache;
}

// The machine's zone as it is now: the zone file is looked at (a stat) on every call and
// read again only when it is another file or was changed.
std::shared_ptr<const Zone> machine_zone_now() {
    const ZoneSource source = zone_source();
    ZoneCache& cache = zone_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.zone && cache.key == source.key) return cache.zone;
    }
    ZoneKey key;
    auto zone = load_zone(source, key);
    std::lock_guard lock(cache.mutex);
    cache.key = key;
    cache.zone = zone;
    return zone;
}

thread_local int zone_scopes = 0;
thread_local std::shared_ptr<const Zone> held_zone;

// The zone one conversion reads all its times in: the one a MachineZone on this thread
// holds, else the machine's as it is now.
std::shared_ptr<const Zone> zone_for_call() { return zone_scopes > 0 ? held_zone : machine_zone_now(); }

// A moment's local wall-clock fields and offset.
struct LocalTime {
    std::int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::int32_t offset = 0;
};

LocalTime local_time(const Zone& zone, std::int64_t u) {
    LocalTime out;
    out.offset = zone.offset_at(u);
    const std::int64_t local = u + out.offset;
    const std::int64_t days = floor_div(local, 86400);
    const std::int64_t in_day = local - days * 86400;
    const Civil civil = civil_from_days(days);
    out.year = civil.year;
    out.month = civil.month;
    out.day = civil.day;
    out.hour = static_cast<int>(in_day / 3600);
    out.minute = static_cast<int>(in_day / 60 % 60);
    out.second = static_cast<int>(in_day % 60);
    return out;
}

// Whether the system's broken-down time could hold this year (its int counts from 1900).
bool fits_broken_down(std::int64_t year) {
    return year - 1900 >= std::numeric_limits<int>::min() && year - 1900 <= std::numeric_limits<int>::max();
}

std::string seconds_text(const LocalTime& t) {
    std::string out;
    out += numbers::zero_padded(t.year, 4);
    out.push_back('-');
    out += numbers::zero_padded(t.month, 2);
    out.push_back('-');
    out += numbers::zero_padded(t.day, 2);
    out.push_back('T');
    out += numbers::zero_padded(t.hour, 2);
    out.push_back(':');
    out += numbers::zero_padded(t.minute, 2);
    out.push_back(':');
    out += numbers::zero_padded(t.second, 2);
    return out;
}

LocalTime local_for_text(std::time_t t) {
    const LocalTime local = local_time(*zone_for_call(), t);
    // Only for moments beyond year 2^31; the epoch keeps the text well-formed.
    if (!fits_broken_down(local.year)) return LocalTime{};
    return local;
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
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

MachineZone::MachineZone() {
    if (zone_scopes == 0) held_zone = machine_zone_now();
    ++zone_scopes;
}

MachineZone::~MachineZone() {
    if (--zone_scopes == 0) held_zone.reset();
}

std::string local_seconds(std::time_t t) { return seconds_text(local_for_text(t)); }

std::string now_local_seconds() { return local_seconds(now_spec().tv_sec); }

std::string now_local_iso_micro() {
    const timespec ts = now_spec();
    const LocalTime local = local_for_text(ts.tv_sec);
    std::string out = seconds_text(local);
    const long micro = ts.tv_nsec / 1000;
    // Like an ISO writer that shows a fraction only when there is one.
    if (micro != 0) {
        out.push_back('.');
        out += numbers::zero_padded(micro, 6);
    }
    long offset = local.offset;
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
    const LocalTime local = local_time(*zone_for_call(), static_cast<std::int64_t>(whole));
    if (!fits_broken_down(local.year)) throw Error("OverflowError", "timestamp out of range for platform time_t");
    if (local.year < 1 || local.year > 9999) throw ValueError("year " + numbers::integer(local.year) + " is out of range");
    LocalDateTime result;
    result.year = static_cast<int>(local.year);
    result.month = local.month;
    result.day = local.day;
    result.hour = local.hour;
    result.minute = local.minute;
    result.second = local.second;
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
    // Every look-up is in the one zone taken here.
    const auto zone = zone_for_call();
    auto local = [&zone](std::int64_t u) { return u + zone->offset_at(u); };
    constexpr std::int64_t MAX_FOLD_SECONDS = 24 * 3600;
    const std::int64_t t = utc_seconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
    const std::int64_t a = local(t) - t;
    const std::int64_t u1 = t - a;
    const std::int64_t t1 = local(u1);
    std::int64_t b = 0;
    if (t1 == t) {
        const std::int64_t probe = u1 - MAX_FOLD_SECONDS;
        b = local(probe) - probe;
        if (a == b) return u1;
    } else {
        b = t1 - u1;
    }
    const std::int64_t u2 = t - b;
    const std::int64_t t2 = local(u2);
    if (t2 == t) return u2;
    if (t1 == t) return u1;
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
