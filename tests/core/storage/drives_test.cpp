/*
 * Tests the drive helpers: size text, the external-drive list on scripted Linux, Windows, macOS
 * and other systems, the path gate that admits only link-free paths on a root, the folder listings
 * and the camera-folder check. Scripted systems install a fake partition and usage source through
 * platform::mounts, which TearDown must clear again. macOS runs put a fake diskutil script first
 * on PATH. Real-drive fixtures mount loop images in a private mount namespace and skip when it
 * cannot be made, and several tests rerun their checks as an unprivileged user.
 * list_all_by_whole_gate is a slow reference walk that list_all_files must match byte for byte.
 */
#include "core/storage/internal/drives.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "support/machine_zone.h"
#include "support/mount_ns.h"
#include "support/scoped_env.h"
#include "support/scoped_tz.h"
#include "support/selected_os.h"
#include "platform/dir.h"
#include "platform/mounts.h"
#include "platform/os.h"

namespace {

namespace fs = std::filesystem;
namespace drives = core::storage::drives;
using base::Json;
using platform::Os;
using platform::mounts::Partition;
using platform::mounts::Usage;
using test_support::ScopedEnv;
using test_support::ScopedTz;
using test_support::write_file;

// Keys come out in the order the record yields them, so tests that compare against a fixed list
// also pin the key order.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    return keys;
}

// Names come out in listing order, so comparing them checks both which items appear and the order
// they appear in.
std::vector<std::string> names_of(const Json& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item["name"].get<std::string>());
    return names;
}

// ------------------------------------------------------------------------ size text

TEST(FmtSize, WritesOneDecimalWithTheUnitChosenBeforeRounding) {
    struct Case {
        double bytes;
        const char* text;
    };
    // pb is 1024 to the fifth power bytes. The cases beyond it expect 1024.0 PB and 1048576.0 PB,
    // so PB is the largest unit and bigger sizes only grow the number.
    const double kb = 1024.0, pb = kb * kb * kb * kb * kb;
    // The unit is picked from the raw value and only then rounded to one decimal. 1048575 bytes is
    // 1023.999 KB, still below 1 MB, so it prints 1024.0 KB; likewise 1023.96 stays in B as 1024.0
    // B. Exact halves go to the even digit: 1280 is 1.25 KB and prints 1.2, while 1792 is 1.75 KB
    // and prints 1.8.
    const Case cases[] = {
        {0, "0.0 B"},           {1023, "1023.0 B"},       {1024, "1.0 KB"},         {1536, "1.5 KB"},
        {1280, "1.2 KB"},       {1792, "1.8 KB"},         {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
        {pb, "1.0 PB"},         {pb * kb, "1024.0 PB"},   {pb * kb * kb, "1048576.0 PB"},
        {1023.96, "1024.0 B"},  {3.5 * kb * kb * kb, "3.5 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(drives::fmt_size(c.bytes), c.text) << c.bytes;
}

// ------------------------------------------------------------------------ drive list, scripted systems

// Runs the drive list against a scripted partition table and usage, as another system.
class ScriptedSystem : public ::testing::Test {
protected:
    // Clearing the scripted source lets later tests, the real-drive ones included, read the
    // machine's own mounts again.
    void TearDown() override {
        platform::mounts::set_source_for_tests(std::nullopt);
    }
    // Selects the system the drive code believes it runs on. It installs a source whose partition
    // lambda returns a copy of parts captured by value, so the list outlives the caller's vector.
    void script(Os os, std::vector<Partition> parts) {
        os_.select(os);
        platform::mounts::set_source_for_tests(platform::mounts::Source{
            [parts] { return parts; },
            [](const std::string& mp) -> Usage {
                // Any mount point containing "bad" fails its usage read. The Linux test expects
                // such a drive to be dropped rather than to fail the whole list.
                if (mp.find("bad") != std::string::npos) throw base::OSError(5, "Input/output error");
                // This is 2 GiB total, 1 GiB used, 512 MiB free and 66.66666 percent. The drive
                // record is expected to show these as 2.0 GB, 1.0 GB, 512.0 MB and 66.7.
                return Usage{2ull << 30, 1ull << 30, 512ull << 20, 66.66666};
            }});
    }
    // Returns the path of each drive record in list order; each path is the scripted partition's
    // mount point as written.
    static std::vector<std::string> paths(const Json& drives_list) {
        std::vector<std::string> out;
        for (const auto& d : drives_list) out.push_back(d["path"].get<std::string>());
        return out;
    }

    // Holds the selected system for the fixture's lifetime, and script() changes it.
    test_support::SelectedOs os_;
};

TEST_F(ScriptedSystem, LinuxTakesMediaAndMntOnlyAndDropsDrivesWithoutUsage) {
    // Only mounts under /media/ and /mnt/ count. /mediafiles shares the prefix without the slash,
    // /run/media lies elsewhere, and /Media differs in case. /media/bad passes the path test but
    // is dropped because its usage read throws.
    script(Os::Linux, {{"/dev/sdb1", "/mnt/usb", "ext4", "rw"},
                       {"/dev/sdc1", "/media/user/STICK/", "ext4", "rw"},
                       {"/dev/sdd1", "/mediafiles", "ext4", "rw"},
                       {"/dev/sde1", "/run/media/user/STICK", "ext4", "rw"},
                       {"/dev/sdf1", "/media/bad", "ext4", "rw"},
                       {"/dev/sdg1", "/Media/upper", "ext4", "rw"}});
    const Json list = drives::get_drives();
    EXPECT_EQ(paths(list), (std::vector<std::string>{"/mnt/usb", "/media/user/STICK/"}));
    // external_roots must give exactly the paths get_drives lists, in the same order.
    EXPECT_EQ(drives::external_roots(), paths(list));
    // The trailing slash does not stop the name from being the last real component, STICK.
    const Json& stick = list[1];
    EXPECT_EQ(keys_of(stick), (std::vector<std::string>{"path", "name", "device", "total", "used", "free", "percent"}));
    EXPECT_EQ(stick["name"], "STICK");
    EXPECT_EQ(stick["device"], "/dev/sdc1");
    EXPECT_EQ(stick["total"], "2.0 GB");
    EXPECT_EQ(stick["used"], "1.0 GB");
    EXPECT_EQ(stick["free"], "512.0 MB");
    EXPECT_TRUE(stick["percent"].is_number_float());
    // percent stays a floating value, rounded to one decimal from 66.66666.
    EXPECT_DOUBLE_EQ(stick["percent"].get<double>(), 66.7);
}

TEST_F(ScriptedSystem, WindowsComparesTheFirstLetterOfTheSystemDrive) {
    // In every case below, the CD-ROM, the remote drive and the RAM disk never appear, while the
    // fixed, removable and plain rw drives can. The removable drive's device is spelled e: in
    // lower case, while its mount point is E:.
    const std::vector<Partition> parts = {{"C:\\", "C:\\", "NTFS", "rw,fixed"},
                                          {"D:\\", "D:\\", "NTFS", "rw,fixed"},
                                          {"e:\\", "E:\\", "exFAT", "rw,removable"},
                                          {"F:\\", "F:\\", "CDFS", "ro,CDROM"},
                                          {"G:\\", "G:\\", "", "rw,remote"},
                                          {"H:\\", "H:\\", "", "RamDisk"},
                                          {"I:\\", "///", "FAT32", "rw"}};
    script(Os::Windows, parts);
    struct Case {
        const char* system_drive;  // nullptr: unset
        std::vector<std::string> external;
    };
    // The system drive is matched by its first letter, regardless of case. "d:" removes D, and "e"
    // removes E although its device is spelled e:. Unset behaves like C, and an empty value
    // removes none.
    const Case cases[] = {
        {"d:", {"C:\\", "E:\\", "///"}},
        {nullptr, {"D:\\", "E:\\", "///"}},
        {"C:", {"D:\\", "E:\\", "///"}},
        {"e", {"C:\\", "D:\\", "///"}},
        {"", {"C:\\", "D:\\", "E:\\", "///"}},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SystemDrive", c.system_drive);
        EXPECT_EQ(paths(drives::get_drives()), c.external) << (c.system_drive ? c.system_drive : "(unset)");
    }
    // With C as the system drive, the list is D, E, I. So index 1 is the E drive and index 2 is
    // the drive mounted at slashes only.
    ScopedEnv env("SystemDrive", "C:");
    const Json list = drives::get_drives();
    EXPECT_EQ(list[1]["name"], "E:\\");    // only forward slashes split a mount point
    EXPECT_EQ(list[2]["name"], "I:\\");    // a mount point of slashes alone is named by its device
}

TEST_F(ScriptedSystem, OtherSystemsHaveNoExternalDrives) {
    script(Os::Other, {{"/dev/sdb1", "/media/usb", "ext4", "rw"}, {"/dev/sdc1", "/Volumes/USB", "hfs", "rw"}});
    EXPECT_TRUE(drives::get_drives().empty());
    EXPECT_TRUE(drives::external_roots().empty());
}

TEST_F(ScriptedSystem, AnUnreadablePartitionListReachesTheCaller) {
    os_.select(Os::Linux);
    // Only the partition reader is given; the usage reader is left null, since the partition
    // reader throws before any usage is wanted.
    platform::mounts::set_source_for_tests(platform::mounts::Source{
        []() -> std::vector<Partition> { throw base::OSError(13, "Permission denied"); }, nullptr});
    // The permission error is not turned into an empty list: both entry points let it through to
    // the caller.
    EXPECT_THROW(drives::get_drives(), base::OSError);
    EXPECT_THROW(drives::external_roots(), base::OSError);
}

// ------------------------------------------------------------------------ macOS disk tool

class FakeDiskutil : public ScriptedSystem {
protected:
    // Makes a fresh temporary folder holding a shell script named diskutil. The script answers
    // only "info <device>", appends each asked device to a calls file beside itself, and prints
    // canned output per device.
    void SetUp() override {
        char tmpl[] = "/tmp/diskutil-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_file(dir_ + "/diskutil",
                   "#!/bin/sh\n"
                   "[ \"$1\" = info ] || exit 2\n"
                   "echo \"$2\" >> \"$(dirname \"$0\")/calls\"\n"
                   "case \"$2\" in\n"
                   "  /dev/internal) printf '   Device Location:          Internal\\n"
                   "   Removable Media:          Removable\\n' ;;\n"
                   "  /dev/fixed) printf 'Device Identifier: disk4\\n   Removable Media:          Fixed\\n"
                   "   Device Location:          External\\n' ;;\n"
                   "  /dev/removable) printf '   Removable Media:          Removable\\n' ;;\n"
                   "  /dev/yes) printf '   Removable Media:   Yes\\n' ;;\n"
                   "  /dev/external) printf '   Device / Media Name: SanDisk\\r\\n   Device Location:   External\\r\\n' ;;\n"
                   "  /dev/none) printf 'Device Identifier: disk2\\nProtocol: USB\\n' ;;\n"
                   // An internal disk whose lines are parted by a form feed or by U+2028.
                   "  /dev/formfeed) printf '   Removable Media:   Fixed\\f   Device Location:   External\\n' ;;\n"
                   "  /dev/linesep) printf '   Removable Media:   Fixed\\342\\200\\250   Device Location:   External\\n' ;;\n"
                   "  /dev/fails) printf '   Device Location: External\\n'; exit 1 ;;\n"
                   "  /dev/badtext) printf '   Device Location: External \\377\\n' ;;\n"
                   "  /dev/hangs) printf '   Device Location: External\\n'; sleep 10 ;;\n"
                   "esac\n");
        // The script needs execute bits to be found and run through PATH.
        fs::permissions(dir_ + "/diskutil", fs::perms(0755));
        const char* old = std::getenv("PATH");
        // Puts the fake folder ahead of the current PATH, or ahead of a default when PATH is
        // unset, so diskutil resolves to the script.
        path_.emplace("PATH", (dir_ + ":" + (old ? old : "/usr/bin:/bin")).c_str());
    }
    // Restores PATH before deleting the folder, then lets the base fixture clear the scripted
    // source.
    void TearDown() override {
        path_.reset();
        fs::remove_all(dir_);
        ScriptedSystem::TearDown();
    }
    // Reads the log of devices the script was asked about; when no call happened the file is
    // absent and the text is empty.
    std::string calls() const {
        std::ifstream in(dir_ + "/calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
    // Kept optional so TearDown can drop the PATH override before the folder it points at is
    // removed.
    std::optional<ScopedEnv> path_;
};

TEST_F(FakeDiskutil, TheFirstLabelLineDecides) {
    struct Case {
        const char* device;
        bool external;
    };
    // Whichever of the Removable Media and Device Location lines comes first decides. internal
    // says Internal before Removable, and fixed says Fixed before External. Output with neither
    // label, a failing exit status, or a byte that is not valid text counts as internal even when
    // it says External. CRLF line ends still parse.
    const Case cases[] = {
        {"/dev/internal", false}, {"/dev/fixed", false}, {"/dev/removable", true}, {"/dev/yes", true},
        {"/dev/external", true},  {"/dev/none", false},  {"/dev/fails", false},    {"/dev/badtext", false},
        {"/dev/formfeed", false}, {"/dev/linesep", false},
    };
    for (const auto& c : cases) EXPECT_EQ(drives::detail::is_external_mac(c.device), c.external) << c.device;
}

TEST_F(FakeDiskutil, AToolThatCannotStartCountsAsInternal) {
    // With PATH leading nowhere, diskutil cannot start; the device then counts as internal instead
    // of raising.
    ScopedEnv no_path("PATH", "/nonexistent");
    EXPECT_FALSE(drives::detail::is_external_mac("/dev/external"));
}

TEST_F(FakeDiskutil, AHangingToolIsStoppedAfterFiveSeconds) {
    const auto start = std::chrono::steady_clock::now();
    // The script prints External and then sleeps ten seconds. The call must give up after about
    // five, answer internal, and return within the 5 to 9 second window checked below.
    EXPECT_FALSE(drives::detail::is_external_mac("/dev/hangs"));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 9.0);  // the tool's own sleep must not keep the call waiting
}

TEST_F(FakeDiskutil, OnlyVolumesBelowTheVolumesFolderAreAskedAbout) {
    // /Volumes itself and mounts outside /Volumes never reach diskutil. The calls log holds just
    // the three devices under /Volumes, in partition order. The internal one is asked about but
    // left out of the list.
    script(Os::MacOS, {{"/dev/external", "/Volumes/USB", "msdos", "rw"},
                       {"/dev/never", "/Volumes", "apfs", "rw"},
                       {"/dev/never2", "/media/usb", "msdos", "rw"},
                       {"/dev/internal", "/Volumes/Macintosh HD", "apfs", "rw"},
                       {"/dev/yes", "/Volumes/STICK", "msdos", "rw"}});
    EXPECT_EQ(paths(drives::get_drives()), (std::vector<std::string>{"/Volumes/USB", "/Volumes/STICK"}));
    EXPECT_EQ(calls(), "/dev/external\n/dev/internal\n/dev/yes\n");
}

// ------------------------------------------------------------------------ real mounted drives

TEST(RealDrives, LoopMountedImagesUnderMediaAndMntAreExternal) {
    // Skips unless a private mount namespace with loop devices can be made; box owns the mounts
    // for the test.
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    // The real mount table is read with Linux rules, whatever system was selected before.
    const test_support::SelectedOs linux_os(Os::Linux);
    box->mount_image("/media/user/MY DRIVE", "ext4", 16);
    box->mount_image("/media/STICK", "ext2", 8);
    box->mount_tmpfs("/media/ram");                       // no device: never a drive
    box->mount_image("/tmp/internal disk", "ext4", 8);    // physical, but not where drives go
    fs::create_directories("/media/STICK/inner");
    // A folder inside a drive, bound onto /mnt/usb, is listed as a drive of its own and named by
    // its last component.
    box->bind("/media/STICK/inner", "/mnt/usb");
    std::vector<std::string> expected = {"/media/user/MY DRIVE", "/media/STICK", "/mnt/usb"};
    // The vfat image is only mounted when the kernel supports it; it goes last, matching the order
    // the list is expected in.
    if (test_support::MountSandbox::kernel_has("vfat")) {
        box->mount_image("/media/VFAT", "vfat", 8);
        expected.push_back("/media/VFAT");
    }

    const Json list = drives::get_drives();
    std::vector<std::string> got;
    for (const auto& d : list) got.push_back(d["path"].get<std::string>());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(drives::external_roots(), expected);
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "MY DRIVE");
    EXPECT_EQ(list[1]["name"], "STICK");
    EXPECT_EQ(list[2]["name"], "usb");
    EXPECT_EQ(list[2]["device"], list[1]["device"]);  // a bind shows its drive's device
    for (const auto& d : list) {
        EXPECT_TRUE(d["device"].get<std::string>().starts_with("/dev/loop")) << d;
        // The 8 and 16 MB images must show their totals in MB.
        EXPECT_TRUE(d["total"].get<std::string>().ends_with(" MB")) << d;
        EXPECT_TRUE(d["percent"].is_number_float()) << d;
        EXPECT_GE(d["percent"].get<double>(), 0.0);
        EXPECT_LT(d["percent"].get<double>(), 100.0);
    }
}

// A real drive with a tree on it, mounted at a point whose name holds a blank.
class DriveTest : public ::testing::Test {
protected:
    // Each test gets a 16 MB ext4 image at a mount point containing a blank, and roots_ holds only
    // that drive.
    void SetUp() override {
        std::string why;
        box_ = test_support::MountSandbox::create(&why);
        if (!box_) GTEST_SKIP() << "needs a private mount namespace with loop mounts (run as root): " << why;
        drive_ = box_->mount_image("/media/TESLA DRIVE", "ext4", 16);
        roots_ = {drive_};
    }
    std::string at(const std::string& rel) const { return drive_ + "/" + rel; }
    // Calls the gate with this drive as the only root; regular asks for a regular file rather than
    // any entry.
    std::optional<std::string> gate(const std::string& path, bool regular = false) const {
        return drives::safe_external_path(Json(path), roots_, regular);
    }

    std::unique_ptr<test_support::MountSandbox> box_;
    std::string drive_;
    std::vector<std::string> roots_;
};

// ------------------------------------------------------------------------ path gate

class GateTest : public DriveTest {
protected:
    // Builds a real folder a/c, a file, absolute and relative links to a, a file link, a two-link
    // loop and a FIFO. It also mounts a second drive whose mount point extends the first's name,
    // makes a folder named like the drive but in another case outside it, and adds a link from
    // /tmp into the drive.
    void SetUp() override {
        DriveTest::SetUp();
        // A skipped base fixture has mounted no drive, so there is nothing to build on.
        if (IsSkipped()) return;
        fs::create_directories(at("a/c"));
        write_file(at("b/file.txt"), "x");
        fs::create_directory_symlink(at("a"), at("l"));
        fs::create_directory_symlink("a", at("rel"));
        fs::create_symlink(at("b/file.txt"), at("b/flink.txt"));
        fs::create_symlink(at("loop2"), at("loop1"));
        fs::create_symlink(at("loop1"), at("loop2"));
        ASSERT_EQ(::mkfifo(at("b/pipe").c_str(), 0644), 0);
        box_->mount_image("/media/TESLA DRIVE2", "ext2", 2);
        write_file("/media/TESLA DRIVE2/x", "y");
        write_file("/media/tesla drive/b/file.txt", "case");
        fs::create_directory_symlink(at("b"), "/tmp/outside");
    }
};

TEST_F(GateTest, AdmitsLinkFreePathsOnARootAndRefusesTheRest) {
    const std::string file = at("b/file.txt");
    struct Case {
        std::string path;
        bool regular;
        std::optional<std::string> expected;
    };
    // Normalisation drops a trailing slash, doubled slashes, dot, and a .. over a real folder. Any
    // link on the way refuses the path, even a relative one or one that stays on the drive, and so
    // does a name that merely shares the root's text as a prefix. The FIFO passes only when
    // regular is false.
    const Case cases[] = {
        {drive_, false, drive_},
        {drive_ + "/", false, drive_},
        {drive_, true, std::nullopt},                       // a folder is no regular file
        {file, true, file},
        {drive_ + "//b/./file.txt", true, file},
        {at("absent"), false, std::nullopt},
        {"/media/TESLA DRIVE2/x", false, std::nullopt},     // a sibling whose name extends the root's
        {drive_ + "/../TESLA DRIVE2/x", false, std::nullopt},
        {at("a/../b/file.txt"), true, file},
        {at("l/../b/file.txt"), true, std::nullopt},        // the climb passes a link
        {at("l"), false, std::nullopt},
        {at("l/c"), false, std::nullopt},
        {at("rel/c"), false, std::nullopt},
        {at("b/flink.txt"), true, std::nullopt},            // a link to a file on the same drive
        {at("a/c"), false, at("a/c")},
        {at("loop1"), false, std::nullopt},
        {"/tmp/outside/file.txt", true, std::nullopt},      // leads into the drive from elsewhere
        {"/media/tesla drive/b/file.txt", false, std::nullopt},
        {at("b/pipe"), false, at("b/pipe")},
        {at("b/pipe"), true, std::nullopt},
        {"/dev/null", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gate(c.path, c.regular), c.expected) << c.path << " regular=" << c.regular;
}

TEST_F(GateTest, RootsAreTriedInOrderAndAMountPointReachedThroughALinkWorks) {
    const std::string file = at("b/file.txt");
    // An empty root list admits nothing.
    EXPECT_EQ(drives::safe_external_path(Json(file), {}), std::nullopt);
    // A vanished root, an unusable root and another drive are passed over.
    EXPECT_EQ(drives::safe_external_path(Json(file), {"/media/gone", std::string("/media/x\0y", 10), "/media/TESLA DRIVE2",
                                                      drive_}),
              file);

    // With the link /mnt/car as root, a path must be written through the link. The answer is the
    // real path on the drive, while the real path itself is refused under that root. Naming the
    // root gives the drive's mount point.
    fs::create_directory_symlink(drive_, "/mnt/car");
    EXPECT_EQ(drives::safe_external_path(Json("/mnt/car/b/file.txt"), {"/mnt/car"}, true), file);
    EXPECT_EQ(drives::safe_external_path(Json(file), {"/mnt/car"}, true), std::nullopt);
    EXPECT_EQ(drives::safe_external_path(Json("/mnt/car"), {"/mnt/car"}), drive_);

    // Nested roots: the outer one refuses a path through a link, the inner one (whose own
    // mount point is never examined) admits it.
    const std::vector<std::string> nested = {drive_, at("l")};
    // The outer root refuses l/c because l is a link; the inner root at l then admits it and
    // returns the real a/c.
    EXPECT_EQ(drives::safe_external_path(Json(at("l/c")), nested), at("a/c"));
    // When both nested roots admit the path, the answer is the same real path.
    EXPECT_EQ(drives::safe_external_path(Json(at("a/c")), {drive_, at("a")}), at("a/c"));
}

TEST_F(GateTest, RelativePathsAreTakenFromTheWorkingFolder) {
    // The old working folder may sit under the /tmp that this namespace covers with a
    // tmpfs, so it is kept by descriptor: its path no longer leads back to it.
    base::UniqueFd old(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(old);
    // Relative paths resolve against this folder, and an empty path means the folder itself.
    fs::current_path(at("b"));
    EXPECT_EQ(gate("file.txt", true), at("b/file.txt"));
    EXPECT_EQ(gate("", false), at("b"));
    // From / the same relative name falls outside every root.
    fs::current_path("/");
    EXPECT_EQ(gate("file.txt", true), std::nullopt);
    // Goes back to the original working folder through its descriptor, so later tests start where
    // they began.
    ASSERT_EQ(::fchdir(old.get()), 0);
}

TEST_F(GateTest, AnUnsearchableFolderIsRefusedNotRaised) {
    // secret is made by the test's root user with mode 0700, so the unprivileged user cannot
    // search it.
    write_file(at("secret/f.txt"), "s");
    fs::permissions(at("secret"), fs::perms(0700));
    // The lambda runs as an unprivileged user and its text comes back in an optional, which the
    // test asserts is set.
    const auto as_nobody = test_support::run_as_nobody([&] {
        std::string out;
        out += gate(at("secret/f.txt"), true).value_or("none") + "\n";
        out += gate(at("b/file.txt"), true).value_or("none") + "\n";
        out += drives::detail::is_link_like(at("secret/f.txt")) ? "link-like" : "plain";
        return out;
    });
    ASSERT_TRUE(as_nobody);
    // The file in the unsearchable folder is refused rather than raising, and a file elsewhere on
    // the drive still passes. An entry that cannot be examined counts as link-like.
    EXPECT_EQ(*as_nobody, "none\n" + at("b/file.txt") + "\nlink-like");
}

TEST_F(GateTest, PathsThatAreNoUsableTextRaise) {
    // These inputs raise instead of being refused: an embedded NUL in a string raises ValueError,
    // and a number, null or array raises TypeError.
    EXPECT_THROW(gate(at("b/file.txt") + std::string("\0.txt", 5)), base::ValueError);
    EXPECT_THROW(drives::safe_external_path(Json(5), roots_), base::TypeError);
    EXPECT_THROW(drives::safe_external_path(Json(nullptr), roots_), base::TypeError);
    EXPECT_THROW(drives::safe_external_path(Json::array({drive_}), roots_), base::TypeError);
}

TEST_F(GateTest, LinkLikeEntries) {
    EXPECT_TRUE(drives::detail::is_link_like(at("l")));
    EXPECT_TRUE(drives::detail::is_link_like(at("b/flink.txt")));
    // An absent entry is link-like as well, while a real folder and a FIFO are not.
    EXPECT_TRUE(drives::detail::is_link_like(at("absent")));
    EXPECT_FALSE(drives::detail::is_link_like(at("a")));
    EXPECT_FALSE(drives::detail::is_link_like(at("b/pipe")));
}

// ------------------------------------------------------------------------ listings

class ListingTest : public DriveTest {
protected:
    // dir holds folders Zeta and alpha and files in both cases. It also has hidden names at
    // several depths, a folder link L, and inside alpha a file link to b.txt.
    void SetUp() override {
        DriveTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(at("dir/Zeta/deep"));
        fs::create_directories(at("dir/alpha"));
        write_file(at("dir/b.txt"), "bbb");
        write_file(at("dir/B.mp4"), std::string(1536, 'v'));
        write_file(at("dir/.DS_Store"), "");
        fs::create_directory_symlink(at("dir/alpha"), at("dir/L"));
        write_file(at("dir/Zeta/z.bin"), "z");
        write_file(at("dir/Zeta/deep/d.txt"), "d");
        write_file(at("dir/alpha/a.txt"), "a");
        fs::create_symlink(at("dir/b.txt"), at("dir/alpha/link.txt"));
        write_file(at("dir/alpha/.hidden.txt"), "h");
        fs::create_directories(at("dir/alpha/.git"));
        write_file(at("dir/alpha/.git/config"), "c");
    }
};

TEST_F(ListingTest, ListFilesPutsFoldersFirstAndLeavesOutHiddenEntriesAndLinks) {
    const Json items = drives::list_files(Json(at("dir")), roots_);
    // Folders come before files, and within each group case is ignored: alpha comes before Zeta,
    // and B.mp4 before b.txt. Hidden entries and the link L are absent.
    EXPECT_EQ(names_of(items), (std::vector<std::string>{"alpha", "Zeta", "B.mp4", "b.txt"}));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(keys_of(items[0]),
              (std::vector<std::string>{"name", "path", "is_dir", "size", "size_bytes", "type", "modified"}));
    EXPECT_EQ(items[0]["path"], at("dir/alpha"));
    EXPECT_EQ(items[0]["is_dir"], true);
    EXPECT_EQ(items[0]["size"], "");
    // A folder has an empty size text, zero size_bytes and the type Folder.
    EXPECT_EQ(items[0]["size_bytes"], 0);
    EXPECT_EQ(items[0]["type"], "Folder");
    EXPECT_EQ(items[1]["type"], "Folder");
    EXPECT_EQ(items[2]["type"], "MP4 File");
    // 1536 bytes shows as 1.5 KB, and the type is the upper-cased extension followed by File.
    EXPECT_EQ(items[2]["size"], "1.5 KB");
    EXPECT_EQ(items[2]["size_bytes"], 1536);
    EXPECT_EQ(items[2]["is_dir"], false);
    EXPECT_EQ(items[3]["type"], "TXT File");
}

TEST_F(ListingTest, ListAllFilesWalksInCodePointOrderAndEntersNoLinks) {
    const Json items = drives::list_all_files(Json(at("dir")), roots_);
    // The walk is depth first. A folder's files come first, then each sub-folder in code-point
    // order, so Zeta (capital Z) is entered before alpha and deep's d.txt follows z.bin. Nothing
    // behind L or alpha/link.txt is listed.
    EXPECT_EQ(names_of(items), (std::vector<std::string>{"B.mp4", "b.txt", "z.bin", "d.txt", "a.txt"}));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3]["path"], at("dir/Zeta/deep/d.txt"));
    EXPECT_EQ(items[2]["type"], "BIN File");
    EXPECT_EQ(items[2]["is_dir"], false);
}

// The page gets the listing item by item as the walk finds them; written out, it must be
// the listing's own JSON to the byte, whatever the names hold.
TEST_F(ListingTest, TheListingItemByItemIsTheListing) {
    // Six names with quotes, backslashes, control bytes, multibyte text and a stray byte, which
    // brings the walk to 11 files.
    for (const char* name : {"it's.mp4", "back\\slash \"q\".txt", "line\nbreak", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.MOV",
                             "stray \xFF.bin", "tab\tand\x01"})
        write_file(at("dir/odd/") + name, "x");
    const Json items = drives::list_all_files(Json(at("dir")), roots_);
    ASSERT_EQ(items.size(), 11u);
    // Gathers each item the callback receives into a ListText and returns the JSON text it has
    // built.
    auto text_of = [&](const Json& path) {
        base::json::ListText text;
        drives::list_all_files_each(path, roots_, [&text](const Json& item) { text.push_back(item); });
        return text.str();
    };
    // The streamed text must equal the dumped array. An absent top streams an empty array, and a
    // non-string path raises before any item.
    EXPECT_EQ(text_of(Json(at("dir"))), base::json::dump(items));
    EXPECT_EQ(text_of(Json(at("absent"))), "[]");
    EXPECT_THROW(text_of(Json(7)), base::TypeError);
}

TEST_F(ListingTest, ListingsOfAFileOrOfAPathOffTheRootsAreEmpty) {
    // A file, a folder off the roots, a folder link and an absent path each give an empty array
    // from both listings.
    for (const auto& path : {at("dir/b.txt"), std::string("/tmp"), at("dir/L"), at("absent")}) {
        EXPECT_EQ(drives::list_files(Json(path), roots_), Json::array()) << path;
        EXPECT_EQ(drives::list_all_files(Json(path), roots_), Json::array()) << path;
    }
    EXPECT_EQ(drives::list_files(Json(at("dir")), {}), Json::array());
    EXPECT_THROW(drives::list_files(Json(7), roots_), base::TypeError);
    EXPECT_THROW(drives::list_all_files(Json(at("dir") + std::string("\0", 1)), roots_), base::ValueError);
}

TEST_F(ListingTest, TypesAndTimesOfFileItems) {
    // Times are shown in the zone set here, as the date, two blanks, and hours and minutes.
    ScopedTz tz("America/New_York");
    for (const char* name : {"archive.tar.gz", "README", "name.", "clip.Mp4", "x.\xc3\x9f", "x.\xc3\xa9\xff"})
        write_file(at("types/") + name);
    // 2024-05-01 13:07:59 in New York; the second file lies 0.4 microseconds before 13:08,
    // which rounds up to it.
    test_support::set_mtime(at("types/README"), 1714583279.0);
    test_support::set_mtime(at("types/name."), 1714583279.9999996);
    const Json items = drives::list_files(Json(at("types")), roots_);
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto& i : items) got[i["name"]] = {i["type"], i["modified"]};
    // Only the last extension counts, so archive.tar.gz is GZ. A name with no dot or a final dot
    // gets plain File, and the extension is upper-cased whatever its case.
    EXPECT_EQ(got["archive.tar.gz"].first, "GZ File");
    EXPECT_EQ(got["README"].first, "File");
    EXPECT_EQ(got["name."].first, "File");
    EXPECT_EQ(got["clip.Mp4"].first, "MP4 File");
    EXPECT_EQ(got["x.\xc3\x9f"].first, "SS File");
    // A name that is no UTF-8 is still upper-cased in full around the stray byte.
    EXPECT_EQ(got["x.\xc3\xa9\xff"].first, "\xc3\x89\xff File");
    EXPECT_EQ(got["README"].second, "2024-05-01  13:07");
    EXPECT_EQ(got["name."].second, "2024-05-01  13:08");
}

// Files of one time, listed while the desktop flips the machine's zone between London and
// Kathmandu and other threads stamp times (as the log does): each listing shows that time in
// one zone for all its files, and the listing after the last change shows it in the new one.
TEST_F(ListingTest, OneListingShowsAllItsTimesInOneZoneWhileOtherThreadsFollowAChange) {
    // Points the machine zone file at London for the test; change_to rewrites it later.
    test_support::MachineZoneFile machine("Europe/London");
    constexpr int FILES = 1200;
    // 1200 files are spread over 30 folders, so a walk is long enough to straddle many zone
    // changes.
    for (int i = 0; i < FILES; ++i) {
        const std::string path = at("same/" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".mp4");
        write_file(path, "x");
        test_support::set_mtime(path, 1709855970.0);  // 23:59 in London is 05:44 the next day in Kathmandu
    }
    // Either zone's text is acceptable for a listing as a whole; a mix of the two within one
    // listing is not.
    const std::set<std::string> either = {"2024-03-07  23:59", "2024-03-08  05:44"};
    std::atomic<bool> stop{false};
    // Flips the zone file back and forth as fast as it can and reads the clock, so zone reloads
    // happen during the listings.
    std::thread flipper([&] {
        for (int i = 0; !stop; ++i) {
            machine.change_to(i % 2 ? "Europe/London" : "Asia/Kathmandu");
            (void)base::clock::now_local_iso_micro();
        }
    });
    // A further thread keeps reading local seconds, racing with the listings' own time conversion.
    std::thread stamper([&] {
        while (!stop) (void)base::clock::now_local_seconds();
    });
    // Eight rounds, each checking a walk over all 1200 files and a flat listing of folder 0, which
    // holds the 40 files whose number is a multiple of 30.
    for (int run = 0; run < 8; ++run) {
        for (const Json& items : {drives::list_all_files(Json(at("same")), roots_),
                                  drives::list_files(Json(at("same/0")), roots_)}) {
            std::map<std::string, int> shown;
            for (const auto& item : items) ++shown[item["modified"].get<std::string>()];
            ASSERT_EQ(shown.size(), 1u) << "listing " << run << " shows " << shown.size() << " times";
            EXPECT_EQ(either.count(shown.begin()->first), 1u) << shown.begin()->first;
        }
    }
    // The threads stop before the last change, so nothing can flip the zone back afterwards.
    stop = true;
    flipper.join();
    stamper.join();
    // After the zone settles on Kathmandu, the next walk must show the new zone on every file; a
    // zone read once and kept would fail here.
    machine.change_to("Asia/Kathmandu");
    const Json after = drives::list_all_files(Json(at("same")), roots_);
    ASSERT_EQ(after.size(), std::size_t(FILES));
    for (const auto& item : after) ASSERT_EQ(item["modified"], "2024-03-08  05:44");
}

TEST_F(ListingTest, NamesThatAreNoUtf8SortAsTheCodePointsTheyStandFor) {
    // A stray byte stands for U+DC80..U+DCFF, so "\xff" comes before U+FB00 ("\xef\xac\x80"),
    // although its byte is the larger.
    const std::string raw_dir = "\xfe", ligature_dir = "\xef\xac\x81";
    const std::string raw_file = "\xff.txt", ligature_file = "\xef\xac\x80.txt";
    // Folders and files each come in code-point order with the stray-byte names first. The walk
    // lists the top's files, then enters the folders in that same order.
    for (const auto& d : {ligature_dir, raw_dir}) write_file(at("raw/" + d + "/in-" + d));
    for (const auto& f : {ligature_file, raw_file}) write_file(at("raw/" + f));
    EXPECT_EQ(names_of(drives::list_files(Json(at("raw")), roots_)),
              (std::vector<std::string>{raw_dir, ligature_dir, raw_file, ligature_file}));
    EXPECT_EQ(names_of(drives::list_all_files(Json(at("raw")), roots_)),
              (std::vector<std::string>{raw_file, ligature_file, "in-" + raw_dir, "in-" + ligature_dir}));
}

TEST_F(ListingTest, AnUnreadableFolderLeavesTheRestOfTheListing) {
    // Zeta becomes unlistable for the unprivileged user. The walk skips it and everything below it
    // but keeps the rest. The readable check, the structure check and the flat listing all see it
    // as unreadable.
    fs::permissions(at("dir/Zeta"), fs::perms(0700));
    const auto as_nobody = test_support::run_as_nobody([&] {
        std::string out;
        for (const auto& n : names_of(drives::list_all_files(Json(at("dir")), roots_))) out += n + " ";
        out += drives::is_drive_readable(Json(at("dir/Zeta")), roots_) ? "readable" : "unreadable";
        out += " " + drives::check_tesla_structure(Json(at("dir/Zeta")), roots_)["reason"].get<std::string>();
        out += " " + std::to_string(drives::list_files(Json(at("dir/Zeta")), roots_).size());
        return out;
    });
    ASSERT_TRUE(as_nobody);
    EXPECT_EQ(*as_nobody, "B.mp4 b.txt a.txt unreadable unreadable 0");
}

TEST_F(ListingTest, SpecialFilesAreListedInTheirFolderButLeftOutOfTheWalk) {
    // One folder holds a plain file, a FIFO, a character device and a bound Unix socket.
    write_file(at("special/sub/plain.txt"), "p");
    ASSERT_EQ(::mkfifo(at("special/sub/pipe.fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod(at("special/sub/null.dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    const std::string socket_path = at("special/sub/sock.sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    socket_path.copy(addr.sun_path, socket_path.size());
    // Binding the socket creates its entry in the folder; the descriptor stays open until the test
    // ends.
    base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const Json listed = drives::list_files(Json(at("special/sub")), roots_);
    // The flat listing names every entry, special ones included, in case-insensitive order; each
    // special file shows size 0. The walk keeps only the regular file.
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"null.dev", "pipe.fifo", "plain.txt", "sock.sock"}));
    for (const auto& item : listed) {
        EXPECT_EQ(item["is_dir"], false) << item["name"];
        EXPECT_EQ(item["size_bytes"], item["name"] == "plain.txt" ? 1 : 0) << item["name"];
    }
    // The FIFO's type comes from its extension, as for any file.
    EXPECT_EQ(listed[1]["type"], "FIFO File");
    EXPECT_EQ(names_of(drives::list_all_files(Json(at("special")), roots_)), std::vector<std::string>{"plain.txt"});
}

TEST_F(ListingTest, ATeslaCamFolderThatCannotBeListedIsUnreadable) {
    // The camera folder exists, but the unprivileged user cannot list it; the reason is unreadable
    // rather than a missing folder.
    fs::create_directories(at("car/TeslaCam/RecentClips"));
    fs::permissions(at("car/TeslaCam"), fs::perms(0700));
    const auto as_nobody = test_support::run_as_nobody([&] {
        return drives::check_tesla_structure(Json(at("car")), roots_)["reason"].get<std::string>();
    });
    ASSERT_TRUE(as_nobody);
    EXPECT_EQ(*as_nobody, "unreadable");
}

TEST_F(ListingTest, IsDriveReadable) {
    // Readable holds for folders the gate admits; a file, a path off the roots and a folder link
    // are not readable.
    EXPECT_TRUE(drives::is_drive_readable(Json(drive_), roots_));
    EXPECT_TRUE(drives::is_drive_readable(Json(at("dir/Zeta")), roots_));
    EXPECT_FALSE(drives::is_drive_readable(Json(at("dir/b.txt")), roots_));
    EXPECT_FALSE(drives::is_drive_readable(Json("/tmp"), roots_));
    EXPECT_FALSE(drives::is_drive_readable(Json(at("dir/L")), roots_));
}

// Code-point order, as names are shown to the page: a byte that is no UTF-8 stands for one of
// U+DC80..U+DCFF, below U+E000, although the byte itself sorts above every lead byte.
void sort_by_code_point(std::vector<std::string>& names) {
    // decode_lossless turns each name into code points, so comparing the decoded names gives the
    // order shown to the page.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return base::unicode::decode_lossless(a) < base::unicode::decode_lossless(b);
    });
}

// What list_all_files answered when the whole gate judged every sub-folder and file by its
// path, the folders listed by path: the answer the walk must keep, byte for byte.
Json list_all_by_whole_gate(const std::string& top_text, const std::vector<std::string>& roots) {
    // A refused top gives an empty array. pending is a stack of real folder paths still to visit.
    Json items = Json::array();
    const auto top = drives::safe_external_path(Json(top_text), roots);
    if (!top) return items;
    std::vector<std::string> pending{*top};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        // A folder that cannot be listed is skipped without a word, and the walk goes on.
        const auto entries = platform::dir::list(folder);
        if (!entries) continue;
        std::vector<std::string> dirs, files;
        for (const auto& e : *entries) {
            // Hidden names are dropped before any check, so nothing under them is ever visited.
            if (platform::dir::is_hidden(e.name)) continue;
            struct stat st {};
            // stat follows links, so a link to a folder is sorted as a folder and then refused by
            // the gate. A dangling link or loop fails stat, is treated as a file, and is refused
            // by the regular-file gate.
            const bool is_dir = ::stat(platform::dir::join(folder, e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            (is_dir ? dirs : files).push_back(e.name);
        }
        sort_by_code_point(dirs);
        sort_by_code_point(files);
        std::vector<std::string> entered;
        // Each sub-folder is judged by its path text through the whole gate, and only admitted
        // ones are entered.
        for (const auto& d : dirs)
            if (drives::safe_external_path_text(platform::dir::join(folder, d), roots))
                entered.push_back(platform::dir::join(folder, d));
        for (const auto& f : files) {
            // A file must pass as regular. Its item pairs the entry's own name with the real path
            // and a fresh stat of that path.
            const auto real = drives::safe_external_path_text(platform::dir::join(folder, f), roots, true);
            struct stat st {};
            if (real && ::stat(real->c_str(), &st) == 0) items.push_back(drives::detail::file_item(f, *real, st, false));
        }
        // Pushing the admitted folders in reverse makes the first in sorted order the next one
        // popped. This gives a depth-first walk in sorted order, after the folder's own files.
        pending.insert(pending.end(), entered.rbegin(), entered.rend());
    }
    return items;
}

// A drive with everything the gate has a word on: links of every kind, special files, hidden
// and non-UTF-8 names, another drive mounted inside, a folder from elsewhere bound inside,
// folders that only some users may list or search, and a chain of folders whose paths cross
// PATH_MAX. The walk's answer is the whole gate's, for every top and every list of roots.
TEST_F(DriveTest, ListAllFilesAnswersWhatTheWholeGateAnswers) {
    // Entries cover nested, hidden, stray-byte and multibyte names, and links to a folder, a file,
    // nothing and each other, plus a FIFO. They also cover a link and a bind to a folder in /tmp
    // and another image mounted inside with a link back. locked is root-only, and unsearchable is
    // listable but not searchable by others.
    const std::string w = at("walk");
    for (const char* f : {"a.txt", "B.mp4", ".hidden.txt", "sub/one.mp4", "sub/deeper/two.mp4", "sub/.git/config",
                          "\xff.bin", "\xef\xac\x80/x", "locked/secret.txt", "unsearchable/s.txt"})
        write_file(w + "/" + f, "bytes");
    fs::create_directory_symlink(w + "/sub", w + "/dir-link");
    fs::create_symlink(w + "/a.txt", w + "/file-link.txt");
    fs::create_symlink(w + "/absent", w + "/dangling");
    fs::create_symlink(w + "/loop-b", w + "/loop-a");
    fs::create_symlink(w + "/loop-a", w + "/loop-b");
    ASSERT_EQ(::mkfifo((w + "/pipe").c_str(), 0644), 0);
    write_file("/tmp/elsewhere/e.txt", "e");
    fs::create_directory_symlink("/tmp/elsewhere", w + "/outside-link");
    box_->bind("/tmp/elsewhere", w + "/bound");
    box_->mount_image(w + "/inner drive", "ext2", 2);
    write_file(w + "/inner drive/i.txt", "i");
    fs::create_symlink(w + "/a.txt", w + "/inner drive/link.txt");
    fs::permissions(w + "/locked", fs::perms(0700));
    fs::permissions(w + "/unsearchable", fs::perms(0744));

    // The chain: folders of long names, each with a file, until the paths pass PATH_MAX.
    base::UniqueFd at_fd(::open(w.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at_fd);
    std::size_t length = w.size();
    // Each level is created relative to an open descriptor, so every step uses a short name even
    // once the full path passes PATH_MAX.
    for (int level = 0; length < PATH_MAX + 300; ++level) {
        // Names are 192 or 195 bytes, so the running length grows by 193 or 196 and lands on many
        // values near the limit.
        const std::string name = "chain" + std::string(level % 2 ? 190 : 187, 'c');
        ASSERT_EQ(::mkdirat(at_fd.get(), name.c_str(), 0755), 0);
        at_fd = base::UniqueFd(::openat(at_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at_fd);
        length += 1 + name.size();
        std::vector<std::string> files = {"f", "file-with-a-longer-name"};
        // Where they fit, files whose paths are PATH_MAX - 1 and PATH_MAX bytes long.
        if (const std::size_t room = PATH_MAX - 1 - length - 1; length + 1 < PATH_MAX - 1 && room < NAME_MAX) {
            // room makes a file path exactly PATH_MAX - 1 bytes, since length + 1 + room =
            // PATH_MAX - 1. With PATH_MAX 4096 and a length of 3900, room is 194. The guard keeps
            // room from wrapping below zero and keeps it a legal name length.
            files.push_back(std::string(room, 'x'));
            files.push_back(std::string(room + 1, 'y'));
        }
        // Each descriptor is closed at once; only the file's existence matters.
        for (const auto& file : files)
            base::UniqueFd(::openat(at_fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }

    // Six root lists cover a vanished root, nested drives, roots inside the drive and no root at
    // all; they are crossed with eight tops, including a link, a bind, an inner drive and a file.
    const std::vector<std::vector<std::string>> root_lists = {
        {drive_}, {"/media/gone", drive_}, {drive_, w + "/inner drive"}, {w}, {w + "/sub"}, {}};
    const std::vector<std::string> tops = {drive_, w, w + "/sub", w + "/dir-link", w + "/bound", w + "/inner drive",
                                           w + "/unsearchable", w + "/a.txt"};
    // Gathers every top and root list where the two answers differ, so an empty string means all
    // 48 pairs agree.
    auto compare = [&] {
        std::string out;
        for (const auto& roots : root_lists)
            for (const auto& top : tops) {
                const std::string walked = base::json::dump(drives::list_all_files(Json(top), roots));
                const std::string gated = base::json::dump(list_all_by_whole_gate(top, roots));
                if (walked != gated) out += top + " with " + std::to_string(roots.size()) + " roots: " + walked + "\n  vs " + gated + "\n";
            }
        return out;
    };
    EXPECT_EQ(compare(), "");
    // The comparison is repeated as the unprivileged user, where locked and unsearchable change
    // what either side can reach.
    const auto as_nobody = test_support::run_as_nobody(compare);
    ASSERT_TRUE(as_nobody);
    EXPECT_EQ(*as_nobody, "");
    // The fixture holds what it should: the chain's files on both sides of the limit, the
    // other drive's and the bound folder's files.
    const std::string all = base::json::dump(drives::list_all_files(Json(w), roots_));
    // As root, the walk must reach the inner drive, the bound folder, the deep folder and locked,
    // so agreement cannot come from both sides seeing nothing.
    for (const char* name : {"\"i.txt\"", "\"e.txt\"", "\"two.mp4\"", "\"secret.txt\""})
        EXPECT_NE(all.find(name), std::string::npos) << name;
    const Json chain = drives::list_all_files(Json(w), roots_);
    std::size_t longest = 0;
    for (const auto& item : chain) longest = std::max(longest, item["path"].get<std::string>().size());
    // The longest listed path is PATH_MAX - 1 bytes, so the PATH_MAX-byte files are left out.
    EXPECT_EQ(longest, std::size_t(PATH_MAX - 1)) << "the chain's files reach the limit";
    // Removes the chain with rm -rf, and the test fails if that does not succeed.
    ASSERT_EQ(std::system(("rm -rf '" + w + "'/chain*").c_str()), 0);
}

// A root that names a link inside another root admits what lies behind the link; a walk of
// the outer root does not pass the link for it.
TEST_F(DriveTest, AWalkDoesNotFollowALinkThatAnotherRootNames) {
    // r.txt lies in real, which the folder link named also reaches.
    write_file(at("real/r.txt"));
    fs::create_directory_symlink(at("real"), at("named"));
    // Gated with named as a root, the path through the link resolves to the real file.
    EXPECT_EQ(drives::safe_external_path(Json(at("named/r.txt")), {drive_, at("named")}, true), at("real/r.txt"));
    // Walking the drive with both roots must equal the reference walk with the drive alone, so the
    // inner root never opens the link to the walk.
    EXPECT_EQ(base::json::dump(drives::list_all_files(Json(drive_), {drive_, at("named")})),
              base::json::dump(list_all_by_whole_gate(drive_, {drive_})));
}

TEST_F(DriveTest, CheckTeslaStructure) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> build;
        Json expected;
    };
    // The check gives ok with a null reason, or not ok with a reason text.
    const Json ok = {{"ok", true}, {"reason", nullptr}};
    auto fail = [](const char* reason) { return Json{{"ok", false}, {"reason", reason}}; };
    // Names match in any case, and an empty RecentClips folder is enough. The camera folder must
    // be a real folder directly at the top, and RecentClips a real folder directly inside it;
    // otherwise the reason names the first one that is missing.
    const Case cases[] = {
        {"usual", [](const std::string& d) { fs::create_directories(d + "/TeslaCam/RecentClips/2024"); }, ok},
        {"any case, empty", [](const std::string& d) { fs::create_directories(d + "/TESLACAM/recentclips"); }, ok},
        {"no teslacam", [](const std::string& d) { fs::create_directories(d + "/Other/RecentClips"); }, fail("no_teslacam")},
        {"teslacam file", [](const std::string& d) { write_file(d + "/TeslaCam"); }, fail("no_teslacam")},
        {"teslacam link",
         [](const std::string& d) {
             fs::create_directories(d + "/real/RecentClips");
             fs::create_directory_symlink(d + "/real", d + "/TeslaCam");
         },
         fail("no_teslacam")},
        {"no recentclips", [](const std::string& d) { fs::create_directories(d + "/TeslaCam/SentryClips"); },
         fail("no_recentclips")},
        {"recentclips file", [](const std::string& d) { write_file(d + "/TeslaCam/RecentClips"); },
         fail("no_recentclips")},
        {"recentclips link",
         [](const std::string& d) {
             fs::create_directories(d + "/TeslaCam/x");
             fs::create_directory_symlink(d + "/TeslaCam/x", d + "/TeslaCam/RecentClips");
         },
         fail("no_recentclips")},
        {"only deeper", [](const std::string& d) { fs::create_directories(d + "/Backup/TeslaCam/RecentClips"); },
         fail("no_teslacam")},
    };
    int n = 0;
    // Each case builds in its own fresh folder, case0, case1 and so on, under the drive.
    for (const auto& c : cases) {
        const std::string d = at("case" + std::to_string(n++));
        fs::create_directories(d);
        c.build(d);
        EXPECT_EQ(drives::check_tesla_structure(Json(d), roots_), c.expected) << c.name;
    }
    // A path off the roots, or an empty root list, is reported as unreadable, not as missing.
    EXPECT_EQ(drives::check_tesla_structure(Json("/tmp"), roots_), fail("unreadable"));
    EXPECT_EQ(drives::check_tesla_structure(Json(at("case0")), {}), fail("unreadable"));

    // A folder TeslaCam beside a file teslacam: the entry listed later decides.
    const std::string both = at("both");
    fs::create_directories(both + "/TeslaCam/RecentClips");
    write_file(both + "/teslacam");
    // The folder's own listing order, read here, tells which of the two differently cased entries
    // the check meets last.
    const auto listing = platform::dir::list(both);
    ASSERT_TRUE(listing);
    const bool folder_last = listing->back().name == "TeslaCam";
    EXPECT_EQ(drives::check_tesla_structure(Json(both), roots_), folder_last ? ok : fail("no_teslacam"));
}

}  // namespace
