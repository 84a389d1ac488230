#include "base/clock.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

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
    try {
        c::from_timestamp(1e20);
        FAIL() << "nothing raised";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.type_name(), "OverflowError");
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

}  // namespace
