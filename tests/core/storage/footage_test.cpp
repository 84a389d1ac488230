/*
 * Tests the footage module: clip-name parsing into minute and camera, capture times read from the
 * name in local time or else from the modification time, the wall-clock age cutoff, the shapes of
 * scan records, staging-folder setup, and whole scans of a loop-mounted drive. Tests touching time
 * zones pin one with ScopedTz or MachineZoneFile, since capture times depend on the local zone.
 * The ScanTest fixture mounts a fresh image in a private mount namespace for each test, writes
 * clips with modification times relative to a now fixed in SetUp, and scans with that drive as the
 * only allowed root.
 */
#include "core/storage/internal/footage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/internal/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/dir.h"
#include "support/machine_zone.h"
#include "support/scoped_tz.h"
#include "support/mount_ns.h"

namespace {

namespace fs = std::filesystem;
namespace footage = core::storage::footage;
namespace detail = core::storage::footage::detail;
using base::Json;
using test_support::set_mtime;
using test_support::write_file;

using test_support::ScopedTz;

// Only the modification time is set and every other field stays zero, so clip_ts can be fed an
// mtime without a file on disk.
struct stat stat_with_mtime(time_t sec, long nsec) {
    struct stat st {};
    st.st_mtim.tv_sec = sec;
    st.st_mtim.tv_nsec = nsec;
    return st;
}

// Keeps scan order, since several tests check the walk order and not just the set of names.
std::vector<std::string> names_of(const Json& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item["name"].get<std::string>());
    return names;
}

// ------------------------------------------------------------------------ names and times

TEST(ClipNames, MinuteAndCamera) {
    using MC = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Case {
        const char* name;
        MC expected;
    };
    // Both fields empty is the result for a rejected name; a name is either fully parsed or not at
    // all.
    const MC none{};
    // Accepted names are a calendar-valid date-time, a dash, then a non-empty camera that may
    // itself hold dashes, dots or UTF-8, then .mp4 in either case. 2024-02-29 passes and
    // 2023-02-29 fails, so leap years are checked.
    const Case cases[] = {
        {"2024-01-05_12-30-45-front.mp4", {"2024-01-05_12-30-45", "front"}},
        {"2024-01-05_12-30-45-left_repeater.MP4", {"2024-01-05_12-30-45", "left_repeater"}},
        {"2024-01-05_12-30-45-a-b.c.mp4", {"2024-01-05_12-30-45", "a-b.c"}},
        {"2024-01-05_12-30-45-x.mp4", {"2024-01-05_12-30-45", "x"}},
        {"2024-01-05_12-30-45-\xc3\xa9.mp4", {"2024-01-05_12-30-45", "\xc3\xa9"}},
        {"2024-01-05_12-30-45_front.mp4", none},   // "_" where "-" belongs
        {"2024-01-05_12-30-45-.mp4", none},        // a stem of 20 characters
        {"2024-01-05_12-30-45.mp4", none},
        {"2024-02-30_10-00-00-front.mp4", none},   // no such day
        {"2023-02-29_10-00-00-front.mp4", none},
        {"2024-02-29_10-00-00-front.mp4", {"2024-02-29_10-00-00", "front"}},
        {"2024-13-01_10-00-00-front.mp4", none},
        {"2024-01-05_24-00-00-front.mp4", none},
        {"2024-01-05_12-60-00-front.mp4", none},
        {"2024-01-05_12-30-60-front.mp4", none},
        {"0000-01-05_12-30-45-front.mp4", none},
        {"2024-1-05_12-30-45-front.mp4", none},
        {"2024-01-05 12-30-45-front.mp4", none},
        {"clip.MP4", none},
        {".mp4", none},
    };
    // Streaming the name into the failure message identifies which case failed.
    for (const auto& c : cases) EXPECT_EQ(detail::minute_and_camera(c.name), c.expected) << c.name;
}

// Worked example: 2024-01-05 12:30:45 EST is 17:30:45 UTC, which is 1704412800 + 63045 =
// 1704475845.
TEST(ClipNames, CaptureTimeIsLocalTimeFromTheNameElseTheModificationTime) {
    ScopedTz tz("America/New_York");
    const auto st = stat_with_mtime(1700000000, 999999999);
    struct Case {
        const char* name;
        std::int64_t ts;
    };
    const Case cases[] = {
        {"2024-01-05_12-30-45-front.mp4", 1704475845},
        {"2024-01-05_12-30-45_front.mp4", 1704475845},     // name outside the naming rule, date still read
        {"2024-03-10_02-30-00-front.mp4", 1710055800},     // skipped hour: the offset from before
        {"2024-11-03_01-30-00-front.mp4", 1730611800},     // repeated hour: the first occurrence
        {"2024-03-10_00-00-00", 1710046800},
        {"2024-02-30_10-00-00-front.mp4", 1700000001},     // mtime; .999999999 rounds to the next second as a float
        {"clip.mp4", 1700000001},
        {"2024-01-05_12-30-4", 1700000001},
    };
    // The date is read from the first 19 characters even without a valid camera or extension. A
    // name shorter than that, or with an impossible date, falls back to the mtime.
    for (const auto& c : cases) EXPECT_EQ(detail::clip_ts(c.name, st), c.ts) << c.name;
    // The mtime is truncated, not rounded: 1700000000.5 gives 1700000000 and -9.5 gives -9.
    EXPECT_EQ(detail::clip_ts("clip.mp4", stat_with_mtime(1700000000, 500000000)), 1700000000);
    EXPECT_EQ(detail::clip_ts("clip.mp4", stat_with_mtime(-10, 500000000)), -9);  // toward zero
}

// Now is 1710950400 and the cutoff is 1708275600, 2674800 s apart. Across the spring change the
// cutoff keeps the wall-clock time, not a fixed count of seconds.
TEST(ClipAge, TheCutoffIsTheSameWallClockTime31DaysEarlier) {
    ScopedTz tz("America/New_York");
    // Now is 2024-03-20 12:00 EDT; the cutoff is 2024-02-18 12:00 EST, which lies 31 days
    // and one hour of real time earlier.
    const double now = 1710950400.0, cutoff = 1708275600.0;
    // The boundary is inclusive: a time equal to the cutoff is kept, and one a microsecond earlier
    // is too old.
    EXPECT_FALSE(detail::is_too_old(cutoff, now));
    EXPECT_TRUE(detail::is_too_old(cutoff - 0.000001, now));
    // 31 days of real time reach back an hour past the wall-clock cutoff across the change.
    EXPECT_TRUE(detail::is_too_old(now - 31 * 86400.0, now));
    // Times in the future are never too old.
    EXPECT_FALSE(detail::is_too_old(now + 3600, now));
}

TEST(ScanRecords, EligibleItemAndEmptyScan) {
    // 1536 bytes is shown as "1.5 KB" (1536 / 1024). A name outside the clip pattern gets null
    // minute and camera, and ts is copied as given.
    const Json item = detail::eligible_item("a.mp4", "/media/x/a.mp4", 1536, "sei", Json(1704475845.5));
    // Comparing dumped text also fixes the key order of the record.
    EXPECT_EQ(base::json::dump(item),
              R"({"name": "a.mp4", "path": "/media/x/a.mp4", "size": "1.5 KB", "size_bytes": 1536, "type": "sei", )"
              R"("ts": 1704475845.5, "minute": null, "camera": null})");
    // Refused or rootless scans are expected to equal this exact value, so its shape is pinned
    // here.
    EXPECT_EQ(base::json::dump(footage::EMPTY_SCAN()),
              R"({"eligible": [], "skipped": {"too_old": 0, "encrypted": 0, "no_valid_sei": 0}, "total_scanned": 0})");
}

// The body runs in a child process, so staging-folder state left by other tests in this binary
// cannot leak in. The exit codes 1 to 3 name the step that failed.
TEST(StagingDirDeathTest, IsUnsetUntilStartUpSetsItAndCreatesNothing) {
    // A fresh process: another test of this binary may have set the folder already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pid makes the path unique and ensures it does not exist, so the check that nothing is
    // created can rely on it.
    const std::string data = "/tmp/no-such-tavlin-home-" + std::to_string(::getpid()) + "/.tavlin";
    EXPECT_EXIT(
        {
            try {
                // Before init_staging_dir runs, reading the folder must throw RuntimeError;
                // returning normally exits with 1.
                footage::STAGING_DIR();
                std::_Exit(1);
            } catch (const base::RuntimeError&) {
            }
            footage::init_staging_dir(data);
            if (footage::STAGING_DIR() != data + "/upload_staging") std::_Exit(2);
            if (fs::exists(data)) std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------------ scans of real drives

class ScanTest : public ::testing::Test {
protected:
    // Tests are skipped rather than failed when no mount namespace is available. The mount point
    // name holds a space, and now_ is read after mounting so every clip age is measured from one
    // instant.
    void SetUp() override {
        std::string why;
        box_ = test_support::MountSandbox::create(&why);
        if (!box_) GTEST_SKIP() << "needs a private mount namespace with loop mounts (run as root): " << why;
        drive_ = box_->mount_image("/media/CAR DRIVE", "ext4", 16);
        roots_ = {drive_};
        now_ = base::clock::now_seconds();
    }
    std::string at(const std::string& rel) const { return drive_ + "/" + rel; }
    // A clip on the drive, modified `days_ago` days before now.
    void clip(const std::string& rel, double days_ago = 1.0) {
        // The content is 10 bytes, which is where the expected "10.0 B" and size_bytes 10 come
        // from.
        write_file(at(rel), "clip bytes");
        set_mtime(at(rel), now_ - days_ago * 86400.0);
    }
    // The path is wrapped in Json so a test can also pass a non-string value and expect TypeError.
    Json scan(const std::string& path) const { return footage::scan_footage(Json(path), roots_); }

    std::unique_ptr<test_support::MountSandbox> box_;
    std::string drive_;
    std::vector<std::string> roots_;
    double now_ = 0;
};

TEST_F(ScanTest, OneRecentClipGivesOneItem) {
    ScopedTz tz("America/New_York");
    // The clip is one day old, well inside the age limit, so its capture time comes from the name
    // in New York time.
    clip("TeslaCam/RecentClips/2024-01-05_12-30-45-front.mp4");
    const Json result = scan(drive_);
    const std::string path = at("TeslaCam/RecentClips/2024-01-05_12-30-45-front.mp4");
    const Json expected = Json::parse(R"({"eligible": [{"name": "2024-01-05_12-30-45-front.mp4", "path": ")" + path +
                                      R"(", "size": "10.0 B", "size_bytes": 10, "type": "recent", "ts": 1704475845,)"
                                      R"( "minute": "2024-01-05_12-30-45", "camera": "front"}],)"
                                      R"( "skipped": {"too_old": 0, "encrypted": 0, "no_valid_sei": 0}, "total_scanned": 1})");
    // Comparing dumps checks key order as well as values.
    EXPECT_EQ(base::json::dump(result), base::json::dump(expected));
}

// The desktop moves the machine from London to Kathmandu between two scans, TZ unset: the
// second scan reads the clip's name in the new zone, with no preparation in between.
TEST_F(ScanTest, EachScanReadsClipTimesInTheMachineZoneAsItIsThen) {
    // London is on UTC on 2026-03-07, so 23:59:30 there reads as 1772841600 + 86370 = 1772927970.
    test_support::MachineZoneFile machine("Europe/London");
    clip("TeslaCam/RecentClips/2026-03-07_23-59-30-front.mp4");
    EXPECT_EQ(scan(drive_)["eligible"][0]["ts"], 1772927970);
    // Kathmandu is 5 h 45 min ahead, so the same name reads 20700 s earlier, and no reset call
    // sits between the two scans.
    machine.change_to("Asia/Kathmandu");
    EXPECT_EQ(scan(drive_)["eligible"][0]["ts"], 1772927970 - (5 * 3600 + 45 * 60));
}

// While a scan runs, the desktop flips the machine's zone between London and Kathmandu and
// other threads stamp times (as the log does): each scan still reads every clip's time in
// one zone, and the scan after the last change reads the new one.
TEST_F(ScanTest, OneScanReadsAllItsClipTimesInOneZoneWhileOtherThreadsFollowAChange) {
    test_support::MachineZoneFile machine("Europe/London");
    constexpr int CLIPS = 1200;
    std::map<std::string, std::int64_t> utc_reading;  // each clip's name read as UTC
    for (int i = 0; i < CLIPS; ++i) {
        char name[40];
        // Clip i is named i seconds after midnight, so the 1200 clips run from 00:00:00 to
        // 00:19:59.
        std::snprintf(name, sizeof name, "2026-03-07_%02d-%02d-%02d-front.mp4", i / 3600, i / 60 % 60, i % 60);
        clip(std::string("TeslaCam/RecentClips/") + name);
        utc_reading[name] = 1772841600 + i;  // 2026-03-07 00:00:00 UTC; London is on UTC then
    }
    constexpr std::int64_t KATHMANDU = 5 * 3600 + 45 * 60;
    std::atomic<bool> stop{false};
    // Besides alternating the zone, the flipper formats a local time after each change, so other
    // threads keep reading the zone while the scans run.
    std::thread flipper([&] {
        for (int i = 0; !stop; ++i) {
            machine.change_to(i % 2 ? "Europe/London" : "Asia/Kathmandu");
            (void)base::clock::now_local_iso_micro();
        }
    });
    std::vector<std::thread> stampers;
    for (int k = 0; k < 2; ++k)
        stampers.emplace_back([&] {
            while (!stop) (void)base::clock::now_local_seconds();
        });
    // Eight scans give the flips many chances to land in the middle of a scan.
    for (int run = 0; run < 8; ++run) {
        const Json result = scan(drive_);
        ASSERT_EQ(result["eligible"].size(), std::size_t(CLIPS));
        // Offsets are UTC reading minus ts: 0 for London and 20700 for Kathmandu. Exactly one
        // distinct key means the whole scan used a single zone.
        std::map<std::int64_t, int> offsets;
        for (const auto& item : result["eligible"])
            ++offsets[utc_reading.at(item["name"].get<std::string>()) - item["ts"].get<std::int64_t>()];
        ASSERT_EQ(offsets.size(), 1u) << "scan " << run << " read its clips in " << offsets.size() << " zones";
        EXPECT_TRUE(offsets.begin()->first == 0 || offsets.begin()->first == KATHMANDU) << offsets.begin()->first;
    }
    // All threads stop and join before the final change, so no later flip can undo it.
    stop = true;
    flipper.join();
    for (auto& t : stampers) t.join();
    machine.change_to("Asia/Kathmandu");
    const Json after = scan(drive_);
    for (const auto& item : after["eligible"])
        ASSERT_EQ(utc_reading.at(item["name"].get<std::string>()) - item["ts"].get<std::int64_t>(), KATHMANDU);
}

// The walk takes a folder's own files in code-point order (Dup before clip before dup), then
// enters each sub-folder in code-point order (B before a), depth first. Each clip name is kept
// only once. Links, fifos, hidden and dot-underscore entries, and anything other than a .mp4 file
// are dropped without being counted.
TEST_F(ScanTest, WalksRecentClipsInOrderWithEverySilentExclusion) {
    const std::string rc = "TeslaCam/RecentClips/";
    clip(rc + "2024-01-05_12-30-45-front.mp4");
    clip(rc + "2024-01-05_12-29-45-back.mp4", 40);           // too old, still claims its name
    clip(rc + "clip.MP4");
    // The mtime sits half a second past a whole second, so truncation must give exactly
    // clip_mtime.
    const double clip_mtime = std::floor(now_ - 86400.0);
    set_mtime(at(rc + "clip.MP4"), clip_mtime + 0.5);
    clip(rc + "2024-01-05_12-30-45_front.mp4");
    clip(rc + "2024-02-30_10-00-00-front.mp4");
    clip(rc + "dup.mp4");
    clip(rc + "Dup.mp4");                                    // differs in case: another clip
    clip(rc + "._2024-01-05_12-30-45-front.mp4");            // macOS companion file
    clip(rc + ".mp4");
    clip(rc + "movie.mov");
    clip(rc + "trailing.mp4.");
    fs::create_symlink(at(rc + "dup.mp4"), at(rc + "link.mp4"));
    ASSERT_EQ(::mkfifo(at(rc + "pipe.mp4").c_str(), 0644), 0);
    clip(rc + "B/dup.mp4");                                  // the copy directly in RecentClips won
    clip(rc + "B/b1.mp4");
    clip(rc + "a/a1.mp4");
    clip(rc + "a/deeper/a2.mp4");
    clip(rc + "a/2024-01-05_12-29-45-back.mp4");             // its name was claimed by the old copy
    clip(rc + "sentryclips/s1.mp4");                         // below RecentClips, an ordinary folder
    clip(rc + ".hidden/h.mp4");
    clip("elsewhere/e.mp4");
    fs::create_directory_symlink(at("elsewhere"), at(rc + "linked"));
    clip("TeslaCam/SentryClips/2024-01-05_12-30-45-front.mp4");
    clip("TeslaCam/SavedClips/x/2024-01-05_12-30-45-front.mp4");

    const Json result = scan(drive_);
    EXPECT_EQ(names_of(result["eligible"]),
              (std::vector<std::string>{"2024-01-05_12-30-45-front.mp4", "2024-01-05_12-30-45_front.mp4",
                                        "2024-02-30_10-00-00-front.mp4", "Dup.mp4", "clip.MP4", "dup.mp4", "b1.mp4",
                                        "a1.mp4", "a2.mp4", "s1.mp4"}));
    EXPECT_EQ(result["skipped"], Json::parse(R"({"too_old": 1, "encrypted": 0, "no_valid_sei": 0})"));
    // 11 is the 10 eligible clips plus the one too-old clip; silent exclusions are not counted.
    EXPECT_EQ(result["total_scanned"], 11);
    for (const auto& item : result["eligible"]) {
        const std::string name = item["name"];
        EXPECT_EQ(item["type"], "recent");
        EXPECT_TRUE(item["ts"].is_number_integer()) << name;
        if (name == "clip.MP4") {
            EXPECT_TRUE(item["minute"].is_null());
            EXPECT_TRUE(item["camera"].is_null());
            EXPECT_EQ(item["ts"], std::int64_t(clip_mtime));
        }
        // A name outside the rule still takes its ts from the date, but has no minute or camera.
        if (name == "2024-01-05_12-30-45_front.mp4") {
            EXPECT_TRUE(item["minute"].is_null());
            EXPECT_TRUE(item["camera"].is_null());
        }
    }
    // Index 6 is the first clip found below RecentClips itself, and its path shows it came from
    // folder B.
    EXPECT_EQ(result["eligible"][6]["path"], at(rc + "B/b1.mp4"));
}

TEST_F(ScanTest, NamesThatAreNoUtf8SortAsTheCodePointsTheyStandFor) {
    // A stray byte stands for U+DC80..U+DCFF: before U+FB00 ("\xef\xac\x80"), though its byte
    // is the larger. Files and sub-folders alike.
    const std::string rc = "TeslaCam/RecentClips/";
    clip(rc + "\xef\xac\x80.mp4");
    clip(rc + "\xff.mp4");
    clip(rc + "\xef\xac\x81/ligature.mp4");
    clip(rc + "\xfe/raw.mp4");
    // Going by the code points in the comment above, the stray-byte file comes before the
    // three-byte one, and the folder named by a stray byte is entered first.
    EXPECT_EQ(names_of(scan(drive_)["eligible"]),
              (std::vector<std::string>{"\xff.mp4", "\xef\xac\x80.mp4", "raw.mp4", "ligature.mp4"}));
}

TEST_F(ScanTest, AClipExactlyAtTheAgeLimitIsNotTooOldAndOneSecondOlderIs) {
    // UTC has no clock changes, so the wall-clock cutoff is exactly MAX_AGE_DAYS * 86400 seconds
    // before now.
    ScopedTz tz("UTC");
    const double now = 1710950400.0;  // a fixed now, so the limit holds to the second
    // The guard pins the clock and lifts the pin in its destructor, even when an assertion ends
    // the test early.
    struct FixedNow {
        explicit FixedNow(double t) { base::clock::detail::set_now_for_tests(t); }
        ~FixedNow() { base::clock::detail::set_now_for_tests(std::nullopt); }
    } fixed(now);
    const double limit = now - footage::MAX_AGE_DAYS * 86400.0;
    write_file(at("TeslaCam/RecentClips/at_limit.mp4"), "clip bytes");
    set_mtime(at("TeslaCam/RecentClips/at_limit.mp4"), limit);
    write_file(at("TeslaCam/RecentClips/past_limit.mp4"), "clip bytes");
    set_mtime(at("TeslaCam/RecentClips/past_limit.mp4"), limit - 1);
    const Json result = scan(drive_);
    EXPECT_EQ(names_of(result["eligible"]), std::vector<std::string>{"at_limit.mp4"});
    EXPECT_EQ(result["skipped"]["too_old"], 1);
    // Both clips are counted, one eligible and one too old.
    EXPECT_EQ(result["total_scanned"], 2);
}

// The link directly in RecentClips is visited before the sub-folder. Because it is refused, it
// claims no name, so sub/x.mp4 is still eligible and the link adds nothing to total_scanned.
TEST_F(ScanTest, ADuplicateRefusedByTheGateDoesNotClaimItsName) {
    clip("TeslaCam/RecentClips/sub/x.mp4");
    fs::create_symlink(at("TeslaCam/RecentClips/sub/x.mp4"), at("TeslaCam/RecentClips/x.mp4"));
    const Json result = scan(drive_);
    ASSERT_EQ(result["eligible"].size(), 1u);
    EXPECT_EQ(result["eligible"][0]["path"], at("TeslaCam/RecentClips/sub/x.mp4"));
    EXPECT_EQ(result["total_scanned"], 1);
}

TEST_F(ScanTest, FindsRecentClipsAnywhereButInHiddenOrExcludedFolders) {
    struct Case {
        std::vector<std::string> clips;
        std::optional<std::string> root;  // relative to the case folder
    };
    // The folder name matches in any case. A RecentClips found under SentryClips, SavedClips (also
    // in any case) or a hidden folder does not count.
    const Case cases[] = {
        {{"TeslaCam/RecentClips/a.mp4"}, "TeslaCam/RecentClips"},
        {{"Backup/TeslaCam/RecentClips/a.mp4"}, "Backup/TeslaCam/RecentClips"},
        {{"recentCLIPS/a.mp4"}, "recentCLIPS"},
        {{"TeslaCam/SentryClips/RecentClips/a.mp4"}, std::nullopt},
        {{"x/SAVEDCLIPS/RecentClips/a.mp4"}, std::nullopt},
        {{".Trash/TeslaCam/RecentClips/a.mp4"}, std::nullopt},
        {{"TeslaCam/SentryClips/a.mp4"}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string base = "case" + std::to_string(n++);
        for (const auto& rel : c.clips) clip(base + "/" + rel);
        // Each case gets its own folder, so the search only sees that case's clips.
        const auto found = detail::find_recent_clips_root(at(base));
        EXPECT_EQ(found, c.root ? std::optional(at(base + "/" + *c.root)) : std::nullopt) << base;
        const Json result = scan(at(base));
        EXPECT_EQ(result["total_scanned"], c.root ? 1 : 0) << base;
        if (!c.root) {
            // With no root found, the scan must equal the empty result exactly, not merely contain
            // zero clips.
            EXPECT_EQ(result, footage::EMPTY_SCAN()) << base;
        }
    }
    // The start folder's own name is never compared.
    EXPECT_EQ(detail::find_recent_clips_root(at("case0/TeslaCam/RecentClips")), std::nullopt);
    // A shallower match in a later sub-folder loses to nothing: every sub-folder of a folder is
    // compared before any is entered.
    clip("order/A/RecentClips/deep.mp4");
    clip("order/RecentClips/top.mp4");
    // Whichever of A and RecentClips is listed first, order/RecentClips wins, because siblings are
    // compared before any is descended into.
    EXPECT_EQ(detail::find_recent_clips_root(at("order")), at("order/RecentClips"));
}

// The search takes sub-folders in the order the drive lists them, not in name order: of two
// RecentClips in sibling subtrees, the one under the sub-folder listed first is the root.
TEST_F(ScanTest, FindsTheRecentClipsOfTheSubFolderListedFirst) {
    // Where the drive happens to list the smallest name first both orders agree; a fresh set
    // of names is listed in another order.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Each attempt uses a fresh folder with eight sub-folders a to h, named with the attempt
        // number, each holding its own RecentClips.
        const std::string top = "listed" + std::to_string(attempt);
        std::vector<std::string> names;
        for (char c = 'a'; c <= 'h'; ++c) {
            names.push_back(std::string(1, c) + std::to_string(attempt));
            clip(top + "/" + names.back() + "/RecentClips/a.mp4");
        }
        const auto listed = platform::dir::list(at(top));
        ASSERT_TRUE(listed && listed->size() == names.size());
        // When the drive lists the smallest name first, listing order and name order agree, so
        // this attempt proves nothing and a new set is tried.
        if (listed->front().name == names.front()) continue;
        EXPECT_EQ(detail::find_recent_clips_root(at(top)), at(top + "/" + listed->front().name + "/RecentClips"));
        return;
    }
    GTEST_SKIP() << "inconclusive: the drive listed the smallest name first in every attempt";
}

TEST_F(ScanTest, ALinkNamedRecentClipsIsFoundButYieldsNothing) {
    clip("real/a.mp4");
    fs::create_directories(at("TeslaCam"));
    // The only RecentClips here is a link to a real folder of clips.
    fs::create_directory_symlink(at("real"), at("TeslaCam/RecentClips"));
    EXPECT_EQ(detail::find_recent_clips_root(drive_), at("TeslaCam/RecentClips"));
    // The search returns the link, yet the scan yields the empty result rather than the clips the
    // link points to.
    EXPECT_EQ(scan(drive_), footage::EMPTY_SCAN());
}

TEST_F(ScanTest, RefusedDrivePathsGiveAnEmptyScan) {
    clip("TeslaCam/RecentClips/a.mp4");
    // /tmp/car resolves to the drive through a link, but it is still refused.
    fs::create_directory_symlink(drive_, "/tmp/car");
    EXPECT_EQ(scan("/tmp"), footage::EMPTY_SCAN());
    EXPECT_EQ(scan("/tmp/car"), footage::EMPTY_SCAN());
    EXPECT_EQ(scan(at("TeslaCam/RecentClips/a.mp4")), footage::EMPTY_SCAN());
    EXPECT_EQ(scan(at("absent")), footage::EMPTY_SCAN());
    // An empty root list refuses every path.
    EXPECT_EQ(footage::scan_footage(Json(drive_), {}), footage::EMPTY_SCAN());
    // The drive itself still scans, which shows the refusals above come from the paths and not
    // from a lack of clips.
    EXPECT_EQ(scan(drive_)["total_scanned"], 1);
    // An embedded NUL and a non-string path raise errors instead of returning the empty result.
    EXPECT_THROW(scan(drive_ + std::string("\0", 1)), base::ValueError);
    EXPECT_THROW(footage::scan_footage(Json(3), roots_), base::TypeError);
}

TEST_F(ScanTest, AnUnreadableFolderAddsNothingAndTheWalkGoesOn) {
    clip("TeslaCam/RecentClips/a/1.mp4");
    clip("TeslaCam/RecentClips/b/2.mp4");
    clip("TeslaCam/RecentClips/c/3.mp4");
    // Mode 0700 on a folder created by the root-run test leaves it unreadable to another user.
    fs::permissions(at("TeslaCam/RecentClips/b"), fs::perms(0700));
    const auto as_nobody = test_support::run_as_nobody([&] {
        std::string out;
        for (const auto& n : names_of(scan(drive_)["eligible"])) out += n + " ";
        return out;
    });
    // The scan runs under another user, and its result is only available if that run succeeded.
    ASSERT_TRUE(as_nobody);
    // The scan skips folder b and still reaches c.
    EXPECT_EQ(*as_nobody, "1.mp4 3.mp4 ");
}

}  // namespace
