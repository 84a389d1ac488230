/*
 * Tests platform::net in three areas: summing the interface statistics table into byte counters,
 * failing on unreadable input, and choosing a hardware address from a folder laid out one
 * subfolder per interface. The FakeSysNet fixture writes each interface as an address file plus,
 * for device-backed ones, a device folder.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(NetCounters, SumsEveryInterface) {
    const std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo:  123456     100    0    0    0     0          0         0   123456     100    0    0    0     0       0          0\n"
        "  eth0: 9876543210 2000   0    0    0     0          0         0 18446744073 3000    0    0    0     0       0          0\n"
        "wlan0:1 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n";
    // Received bytes are the first column after the colon and sent bytes the ninth. Every
    // interface line is summed, loopback included, values beyond 32 bits survive, and the colon
    // may touch the first number.
    const platform::net::ByteCounters c = platform::net::parse_net_dev(text);
    EXPECT_EQ(c.received, 123456u + 9876543210u + 1u);
    EXPECT_EQ(c.sent, 123456u + 18446744073u + 7u);
}

TEST(NetCounters, UnreadableInput) {
    // Each of these raises ValueError: headers with no interface line, a line with too few
    // columns, and a non-numeric count.
    EXPECT_THROW(platform::net::parse_net_dev("Inter-| Receive\n face |bytes\n"), base::ValueError);
    EXPECT_THROW(platform::net::parse_net_dev("  eth0: 1 2 3\n"), base::ValueError);
    EXPECT_THROW(platform::net::parse_net_dev("  eth0: x 0 0 0 0 0 0 0 5 0 0 0 0 0 0 0\n"), base::ValueError);
    EXPECT_THROW(platform::net::byte_counters("/nonexistent/net/dev"), base::FileNotFoundError);
    // The machine's own file reads.
    EXPECT_NO_THROW(platform::net::byte_counters());
}

class FakeSysNet : public ::testing::Test {
protected:
    void add(const std::string& name, const std::string& address, bool device) {
        const fs::path folder = dir_.path() / name;
        fs::create_directories(folder);
        std::ofstream(folder / "address") << address << "\n";
        if (device) fs::create_directory(folder / "device");
    }
    TempDir dir_;
};

TEST_F(FakeSysNet, PicksAStableUsableAddress) {
    add("lo", "00:00:00:00:00:00", false);
    add("ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:11:22:33:44:55:66:77", true);
    add("mc0", "01:00:5e:00:00:01", true);
    add("tun0", "", false);
    add("docker0", "02:42:ac:11:00:02", false);
    add("wlan0", "06:11:22:33:44:55", true);  // locally administered (a randomised Wi-Fi address)
    add("eth1", "a4:bb:6d:00:00:02", true);
    add("eth0", "a4:bb:6d:00:00:01", true);
    // Four addresses are passed over: the all-zero one, the 20-byte one, the multicast one (low
    // bit of its first byte set) and the empty one. Of the rest, a device-backed, universally
    // administered address wins, read big-endian into 48 bits.
    EXPECT_EQ(platform::net::hardware_address(dir_.path()), 0xA4BB6D000001ULL);

    fs::remove_all(dir_.path() / "eth0");
    fs::remove_all(dir_.path() / "eth1");
    // A device-backed interface still beats a virtual bridge.
    EXPECT_EQ(platform::net::hardware_address(dir_.path()), 0x061122334455ULL);
    fs::remove_all(dir_.path() / "wlan0");
    // docker0 is locally administered and has no device folder, yet it is still returned once
    // nothing better remains.
    EXPECT_EQ(platform::net::hardware_address(dir_.path()), 0x0242AC110002ULL);
    fs::remove_all(dir_.path() / "docker0");
    EXPECT_EQ(platform::net::hardware_address(dir_.path()), std::nullopt);

    // A missing folder raises an error, whereas a folder with no usable address gives nullopt.
    EXPECT_THROW(platform::net::hardware_address(dir_.path() / "missing"), base::FileNotFoundError);
}

}  // namespace
