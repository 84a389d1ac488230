/*
 * Tests how platform::mounts reads the mount table in three ways. Table fields are unescaped, and
 * the table is filtered to file-system types backed by block devices. Inside a mount sandbox, a
 * real loop mount is read back with its space usage. The first two tests pass fixed text to the
 * detail functions; the third goes through physical_partitions and usage.
 */
#include "platform/internal/mounts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/mount_ns.h"

namespace {

using platform::mounts::Partition;
namespace detail = platform::mounts::detail;

TEST(MountTable, DecodesOctalEscapes) {
    struct Case {
        const char* raw;
        const char* decoded;
    };
    // Only a complete three-digit octal escape is decoded. `\04` lacks a digit and `\089` has
    // non-octal digits, so both stay byte for byte, and consecutive escapes rebuild multi-byte
    // UTF-8.
    const Case cases[] = {
        {"/media/MY\\040DRIVE", "/media/MY DRIVE"},
        {"/media/tab\\011name", "/media/tab\tname"},
        {"/media/line\\012break", "/media/line\nbreak"},
        {"/media/back\\134slash", "/media/back\\slash"},
        {"/media/\\303\\251t\\303\\251", "/media/\xc3\xa9t\xc3\xa9"},
        {"/media/short\\04", "/media/short\\04"},   // incomplete escape stays as written
        {"/media/not\\089octal", "/media/not\\089octal"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::decode_mount_field(c.raw), c.decoded) << c.raw;
}

TEST(MountTable, KeepsOnlyBlockDeviceFileSystems) {
    const auto types = detail::physical_fstypes("nodev\tsysfs\nnodev\ttmpfs\n\text3\n\text4\nnodev\toverlay\n\tfuseblk\n");
    // Types marked nodev are dropped, yet zfs is expected in the result even though the input
    // never names it.
    EXPECT_EQ(types, (std::vector<std::string>{"ext3", "ext4", "fuseblk", "zfs"}));

    const std::string table =
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "/dev/vda1 / ext4 rw,relatime 0 0\n"
        "tmpfs /media/ram tmpfs rw 0 0\n"
        "/dev/sdb1 /media/user/MY\\040STICK ext4 rw,nosuid,nodev 0 0\n"
        "none /mnt/odd ext4 rw 0 0\n"
        "tank/home /mnt/tank zfs rw 0 0\n"
        "/dev/sdc1 /mnt/usb fuseblk ro 0 0\n";
    const auto parts = detail::parse_mount_table(table, types);
    // Four of the seven lines remain: sysfs and tmpfs go by type, and the ext4 line from device
    // none is dropped as well, so the type alone does not decide.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].mountpoint, "/");
    EXPECT_EQ(parts[1].device, "/dev/sdb1");
    EXPECT_EQ(parts[1].mountpoint, "/media/user/MY STICK");
    EXPECT_EQ(parts[1].opts, "rw,nosuid,nodev");
    EXPECT_EQ(parts[2].fstype, "zfs");
    EXPECT_EQ(parts[3].mountpoint, "/mnt/usb");
}

TEST(MountTable, ReadsRealLoopMountsAndTheirUsage) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    // The mountpoint holds a space, a tab and a backslash, which the table escapes and
    // physical_partitions must decode for the lookup below to match.
    const std::string odd = "/media/a b\tc\\d";
    box->mount_image(odd, "ext4", 16);
    box->mount_tmpfs("/media/ram");

    const auto parts = platform::mounts::physical_partitions();
    auto find = [&](const std::string& mp) {
        return std::find_if(parts.begin(), parts.end(), [&](const Partition& p) { return p.mountpoint == mp; });
    };
    const auto it = find(odd);
    ASSERT_NE(it, parts.end());
    EXPECT_EQ(it->fstype, "ext4");
    EXPECT_TRUE(it->device.starts_with("/dev/loop")) << it->device;
    EXPECT_NE(it->opts.find("rw"), std::string::npos);
    EXPECT_EQ(find("/media/ram"), parts.end());
    EXPECT_EQ(find("/tmp"), parts.end());

    const auto u = platform::mounts::usage(odd);
    EXPECT_GT(u.total, 10u * 1024 * 1024);
    EXPECT_LE(u.total, 16u * 1024 * 1024);
    EXPECT_GT(u.free, 0u);
    EXPECT_LE(u.used + u.free, u.total);
    // The percentage is taken against used plus free, not total, so blocks counted in neither are
    // left out: 2 MiB used and 8 MiB free give 20.
    EXPECT_NEAR(u.percent, double(u.used) / double(u.used + u.free) * 100.0, 0.05);

    EXPECT_THROW(platform::mounts::usage("/media/absent"), std::exception);
}

}  // namespace
