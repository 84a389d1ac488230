/*
 * Tests the device helpers that report a MAC address and a network speed sample. The `detail`
 * functions take their platform reads and pauses as callables, so these tests can inject counters,
 * missing values and exceptions. The real `device_mac` and `network_speed` calls are checked only
 * for the shape of their answer, since their values depend on the host.
 */
#include "core/device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>

#include "base/error.h"
#include "core/internal/device.h"

namespace {

using base::Json;
using core::device::detail::device_mac_from;
using core::device::detail::mac_text;
using core::device::detail::network_speed_from;
using platform::net::ByteCounters;

// `mac_text` prints the low 48 bits as six lower-case hex octets, most significant first; for
// example, 0x0000000000AB keeps its zero octets as "00:00:00:00:00:ab". A first octet with its low
// bit set yields an empty string, and that covers 0xFF.
TEST(DeviceMac, AddressText) {
    struct Case {
        std::uint64_t node;
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {0x0A1B2C3D4E5FULL, "0a:1b:2c:3d:4e:5f", "most significant octet first, lower case"},
        {0x0000000000ABULL, "00:00:00:00:00:ab", "leading zero octets kept"},
        {0x02AABBCCDDEEULL, "02:aa:bb:cc:dd:ee", "locally administered is reported"},
        {0x010000000000ULL, "", "multicast bit: the platform found none"},
        {0x0B1122334455ULL, "", "odd first octet"},
        {0xFFFFFFFFFFFFULL, "", "broadcast"},
    };
    for (const Case& c : cases) EXPECT_EQ(mac_text(c.node), c.text) << c.why;
}

// Each kind of failure, whether no value, an `OSError` or even `bad_alloc`, must come back as an
// empty string rather than propagate.
TEST(DeviceMac, NeverRaises) {
    EXPECT_EQ(device_mac_from([]() -> std::optional<std::uint64_t> { return std::nullopt; }), "");
    EXPECT_EQ(device_mac_from([]() -> std::optional<std::uint64_t> { throw base::OSError(2, "gone"); }), "");
    EXPECT_EQ(device_mac_from([]() -> std::optional<std::uint64_t> { throw std::bad_alloc(); }), "");

    // This machine's own answer: none, or one unicast address.
    const std::string mac = core::device::device_mac();
    if (!mac.empty()) {
        EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << mac;
        // The low bit of the first octet must be clear, which makes this a unicast address.
        EXPECT_EQ(std::stoi(mac.substr(0, 2), nullptr, 16) & 1, 0) << mac;
        EXPECT_NE(mac, "00:00:00:00:00:00");
    }
}

// A sample reads the counters once, pauses once and reads them again, then reports each difference
// doubled. With sent 5000→6000, upload is 1000×2 = 2000. A counter reset stays negative:
// (100−900)×2 = −1600.
TEST(NetworkSpeed, DifferencesTimesTwo) {
    struct Case {
        const char* why;
        ByteCounters before, after;
        std::int64_t upload, download;
    };
    const Case cases[] = {
        {"1000 sent, 250 received in the window", {5000, 7000}, {6000, 7250}, 2000, 500},
        {"quiet line", {10, 10}, {10, 10}, 0, 0},
        {"a counter reset shows as it is", {900, 100}, {100, 100}, -1600, 0},
        {"beyond 32 bits", {0, 0}, {std::uint64_t{1} << 33, 1}, std::int64_t{1} << 34, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        int reads = 0;
        int pauses = 0;
        // The reader returns `before` on its first call and `after` on each later call, so the
        // count of calls shows the read, pause, read order.
        const Json sample = network_speed_from([&] { return reads++ == 0 ? c.before : c.after; }, [&] { ++pauses; });
        EXPECT_EQ(reads, 2);
        EXPECT_EQ(pauses, 1);
        EXPECT_EQ(sample.dump(), Json({{"upload", c.upload}, {"download", c.download}}).dump());
        EXPECT_TRUE(sample["upload"].is_number_integer());
    }
}

// A throw from either read or from the pause yields zeros with the same key order.
TEST(NetworkSpeed, FailureGivesZeros) {
    const std::string zeros = R"({"upload":0,"download":0})";
    EXPECT_EQ(network_speed_from([]() -> ByteCounters { throw base::OSError(2, "gone"); }, [] {}).dump(), zeros);
    int reads = 0;
    const auto second_fails = [&]() -> ByteCounters {
        if (reads++ > 0) throw base::ValueError("unreadable");
        return {1, 1};
    };
    EXPECT_EQ(network_speed_from(second_fails, [] {}).dump(), zeros);
    EXPECT_EQ(network_speed_from([] { return ByteCounters{}; }, [] { throw std::runtime_error("no sleep"); }).dump(),
              zeros);
}

TEST(NetworkSpeed, RealCountersGiveTwoIntegers) {
    const Json sample = core::device::network_speed();
    ASSERT_TRUE(sample.is_object());
    ASSERT_EQ(sample.size(), 2u);
    // Key order is checked because the output must list "upload" before "download".
    EXPECT_EQ(sample.begin().key(), "upload");
    EXPECT_TRUE(sample["upload"].is_number_integer());
    EXPECT_TRUE(sample["download"].is_number_integer());
}

}  // namespace
