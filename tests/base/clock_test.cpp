#include "base/clock.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/machine_zone.h"
#include "support/mount_ns.h"
#include "support/scoped_tz.h"

namespace {

namespace c = base::clock;

// Every test here runs in a zone of its choosing and leaves the process's zone as it was.
class InZone : public ::testing::Test {
protected:
    void use(const char* zone) { tz_.set(zone); }

private:
    test_support::ScopedTz tz_;
};

std::string iso(const c::LocalDateTime& t) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.microsecond);
    return buffer;
}

// The zone is read here from the zone files and rule texts, not taken from the C library; it
// must give the C library's local time for every moment, including the exact second of each
// change, in zones with summer time north and south, negative summer time, odd offsets, the
// yearly rule after the listed changes, POSIX rule texts, and names that hold no zone.
TEST_F(InZone, AgreesWithTheCLibraryAtEveryChange) {
    const char* zones[] = {
        "Europe/London", "America/New_York", "Australia/Sydney", "Asia/Kathmandu", "Pacific/Chatham",
        "Europe/Dublin", "Africa/Casablanca", "America/Sao_Paulo", "Australia/Lord_Howe", "UTC",
        ":Europe/Paris", "/usr/share/zoneinfo/Asia/Tokyo",
        "<+0545>-5:45", "AEST-10AEDT,M10.1.0,M4.1.0/3", "EST5EDT4,M3.2.0/2:30,M11.1.0/1:15:30",
        "XST3XDT,J60/0,J300/23", "YST-2YDT,59,299", "", "Nowhere/Else",
    };
    auto libc = [](std::time_t t) {
        std::tm tm{};
        EXPECT_NE(::localtime_r(&t, &tm), nullptr);
        return iso({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
    };
    auto offset = [](std::time_t t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        return tm.tm_gmtoff;
    };
    for (const char* zone : zones) {
        use(zone);
        int mismatches = 0;
        auto check = [&](std::int64_t t) {
            const std::string ours = iso(c::from_timestamp(static_cast<double>(t)));
            if (ours != libc(t) && ++mismatches <= 3) ADD_FAILURE() << zone << " at " << t << ": " << ours << " vs " << libc(t);
        };
        // A sample every 5 days and a bit from 1890 to 2110; between two samples of different
        // offsets, the change itself found to the second.
        constexpr std::int64_t FROM = -2524521600, TO = 4417977600, STEP = 5 * 86400 + 3 * 3600 + 17;
        for (std::int64_t t = FROM; t < TO; t += STEP) {
            check(t);
            if (offset(t) == offset(t + STEP)) continue;
            std::int64_t lo = t, hi = t + STEP;
            while (hi - lo > 1) (offset((lo + hi) / 2) == offset(t) ? lo : hi) = (lo + hi) / 2;
            check(lo);
            check(hi);
        }
        EXPECT_EQ(mismatches, 0) << zone;
    }
}

TEST_F(InZone, LocalToEpochTakesFirstRepeatAndOffsetBeforeAGap) {
    use("America/New_York");
    struct Case {
        c::LocalDateTime t;
        std::int64_t epoch;
    };
    const Case cases[] = {
        {{2024, 3, 10, 2, 30, 0}, 1710055800},   // skipped hour: the offset from before (EST)
        {{2024, 11, 3, 1, 30, 0}, 1730611800},   // repeated hour: the first (EDT)
        {{2024, 3, 10, 0, 0, 0}, 1710046800},    // midnight before the change
        {{2024, 11, 3, 2, 30, 0}, 1730619000},
        {{2024, 7, 1, 12, 0, 0}, 1719849600},
        {{2100, 1, 1, 0, 0, 0}, 4102462800},     // past 2038: 64-bit time
    };
    for (const auto& k : cases) EXPECT_EQ(c::local_to_epoch(k.t), k.epoch) << iso(k.t);
    const c::LocalDateTime invalid[] = {
        {2023, 2, 29, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
        {2024, 4, 31, 0, 0, 0}, {0, 1, 1, 0, 0, 0},     {10000, 1, 1, 0, 0, 0},
    };
    for (const auto& t : invalid) EXPECT_EQ(c::local_to_epoch(t), std::nullopt) << iso(t);
    EXPECT_TRUE(c::local_to_epoch({2024, 2, 29, 23, 59, 59}).has_value());
}

TEST_F(InZone, FromTimestampRoundsMicrosecondsHalfEven) {
    use("America/New_York");
    struct Case {
        double seconds;
        const char* local;
    };
    const Case cases[] = {
        {1710055800.9999995, "2024-03-10T03:30:01.000000"},  // rounds up into the next second
        {1710055800.0000014, "2024-03-10T03:30:00.000001"},
        {2.5e-06, "1969-12-31T19:00:00.000002"},             // an exact tie goes to even
        {1.5e-06, "1969-12-31T19:00:00.000002"},
        {3.5e-06, "1969-12-31T19:00:00.000004"},
        {-1.5000005, "1969-12-31T18:59:58.499999"},
        {1730611800.25, "2024-11-03T01:30:00.250000"},
    };
    for (const auto& k : cases) EXPECT_EQ(iso(c::from_timestamp(k.seconds)), k.local) << k.local;
    EXPECT_THROW(c::from_timestamp(std::nan("")), base::ValueError);
    EXPECT_THROW(c::from_timestamp(253402400000.0), base::ValueError);  // year 10000
    // Beyond time_t, and within it but beyond the years a broken-down time holds.
    for (const double beyond : {1e20, 1e18, -1e18}) {
        try {
            c::from_timestamp(beyond);
            ADD_FAILURE() << beyond << ": nothing raised";
        } catch (const base::Error& e) {
            EXPECT_EQ(e.type_name(), "OverflowError") << beyond;
        }
    }
}

TEST_F(InZone, LocalTexts) {
    use("America/New_York");
    EXPECT_EQ(c::local_seconds(1710055800), "2024-03-10T03:30:00");
    EXPECT_EQ(c::local_seconds(0), "1969-12-31T19:00:00");

    use("Asia/Kolkata");
    const std::string stamp = c::now_local_iso_micro();
    // YYYY-MM-DDTHH:MM:SS[.ffffff]+05:30, the fraction left out on a whole second.
    ASSERT_TRUE(stamp.size() == 32 || stamp.size() == 25) << stamp;
    EXPECT_EQ(stamp.substr(stamp.size() - 6), "+05:30");
    EXPECT_EQ(stamp[10], 'T');
    if (stamp.size() == 32) {
        EXPECT_EQ(stamp[19], '.');
    }

    const double before = c::now_seconds();
    const std::string seconds = c::now_local_seconds();
    EXPECT_EQ(seconds.size(), 19u);
    EXPECT_EQ(seconds.substr(0, 4), c::local_seconds(static_cast<std::time_t>(before)).substr(0, 4));
    EXPECT_GT(before, 1.7e9);
}

// A desktop replaces /etc/localtime while the program runs, TZ unset: every conversion after
// that reads the new zone, except inside a MachineZone that began before the change, which
// keeps the zone it began with until it ends.
TEST(MachineZoneChange, ConversionsFollowTheZoneFileAsItIsNow) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    test_support::MachineZoneFile machine("Europe/London");
    const double moment = 1709855970.0;  // 2024-03-07 23:59:30 in London is 05:44:30 the next day in Kathmandu
    const c::LocalDateTime wall{2024, 3, 7, 23, 59, 30};
    EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-07T23:59:30.000000");
    EXPECT_EQ(c::local_to_epoch(wall), std::optional<std::int64_t>(1709855970));
    EXPECT_EQ(c::local_seconds(0), "1970-01-01T01:00:00");  // London kept summer time all of 1970

    std::optional<c::MachineZone> one_call(std::in_place);
    machine.change_to("Asia/Kathmandu");
    EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-07T23:59:30.000000") << "inside a call begun before the change";
    one_call.reset();

    EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-08T05:44:30.000000");
    EXPECT_EQ(c::local_to_epoch(wall), std::optional<std::int64_t>(1709855970 - 20700));
    EXPECT_EQ(c::local_seconds(0), "1970-01-01T05:30:00");  // Kathmandu kept +05:30 until 1986
    const std::string stamp = c::now_local_iso_micro();
    EXPECT_EQ(stamp.substr(stamp.size() - 6), "+05:45");

    c::MachineZone another_call;
    EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-08T05:44:30.000000");
}

// A call's zone is its own: another thread that converts a time after the machine's zone
// changed (a log line's stamp) reads the new zone, while a call begun before keeps the old one
// for all its times; the call after it reads the new one.
TEST(MachineZoneChange, ACallKeepsItsZoneWhileOtherThreadsConvertInTheNewOne) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    test_support::MachineZoneFile machine("Europe/London");
    const double moment = 1709855970.0;
    const c::LocalDateTime wall{2024, 3, 7, 23, 59, 30};
    {
        c::MachineZone one_call;
        EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-07T23:59:30.000000");
        machine.change_to("Asia/Kathmandu");
        std::string stamp, seconds;
        std::thread other([&] {
            stamp = c::now_local_iso_micro();
            seconds = c::local_seconds(static_cast<std::time_t>(moment));
        });
        other.join();
        EXPECT_EQ(stamp.substr(stamp.size() - 6), "+05:45") << "the other thread reads the zone as it is now";
        EXPECT_EQ(seconds, "2024-03-08T05:44:30");
        EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-07T23:59:30.000000");
        EXPECT_EQ(c::local_to_epoch(wall), std::optional<std::int64_t>(1709855970));
        EXPECT_EQ(c::local_seconds(0), "1970-01-01T01:00:00");
    }
    EXPECT_EQ(iso(c::from_timestamp(moment)), "2024-03-08T05:44:30.000000");
    EXPECT_EQ(c::local_to_epoch(wall), std::optional<std::int64_t>(1709855970 - 20700));
}

// Many calls at once while the zone flips between two files: every call's times all come
// from one zone, and each conversion outside a call is whole in one zone too.
TEST(MachineZoneChange, EveryCallReadsAllItsTimesInOneZoneWhileTheZoneFlips) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    test_support::MachineZoneFile machine("Europe/London");
    const double moment = 1709855970.0;
    const std::string london = "2024-03-07T23:59:30.000000", kathmandu = "2024-03-08T05:44:30.000000";
    // A wall time whose two readings are far apart, so a conversion that mixed the zones
    // gives neither answer.
    const c::LocalDateTime wall{2024, 3, 7, 23, 59, 30};
    const std::int64_t in_london = 1709855970, in_kathmandu = 1709855970 - 20700;
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        for (int i = 0; !stop; ++i) {
            machine.change_to(i % 2 ? "Europe/London" : "Asia/Kathmandu");
            (void)c::now_local_seconds();
            ++flips;
        }
    });
    std::vector<std::thread> calls;
    std::atomic<int> mixed{0}, stray{0}, seen_each{0};
    for (int k = 0; k < 3; ++k) {
        calls.emplace_back([&] {
            bool saw_london = false, saw_kathmandu = false;
            for (int call = 0; call < 200; ++call) {
                c::MachineZone zone;
                const std::string first = iso(c::from_timestamp(moment));
                const std::int64_t expected = first == london ? in_london : in_kathmandu;
                (first == london ? saw_london : saw_kathmandu) = true;
                for (int i = 0; i < 200; ++i) {
                    if (iso(c::from_timestamp(moment)) != first || c::local_to_epoch(wall) != expected) ++mixed;
                }
            }
            for (int i = 0; i < 2000; ++i) {
                const auto u = c::local_to_epoch(wall);
                if (u != in_london && u != in_kathmandu) ++stray;
            }
            if (saw_london && saw_kathmandu) ++seen_each;
        });
    }
    for (auto& t : calls) t.join();
    stop = true;
    flipper.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(stray.load(), 0);
    EXPECT_GT(flips.load(), 2);
}

}  // namespace
