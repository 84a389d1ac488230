/*
 * Tests upload-set preparation. The first part covers its pure rules: the speed average, the hour
 * read from a minute's stem, stem checks, threshold resolution, the eligibility verdict and file
 * hashing. The second part runs whole prepare_upload_set calls against a loop-mounted ext4 image.
 * Synthetic clips carry SEI messages with one fixed speed and position. The returned set, the
 * staged per-camera CSVs, the fused file and the per-day GPS logs are compared with values traced
 * by hand. Because the staging path under /tmp/home is fixed, several tests remove that tree
 * between cases.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "core/storage/dashcam.pb.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/fusion.h"
#include "core/storage/internal/upload_set.h"
#include "support/scoped_tz.h"
#include "support/mount_ns.h"
#include "support/mp4_writer.h"

namespace {

namespace fs = std::filesystem;
namespace footage = core::storage::footage;
namespace detail = core::storage::footage::detail;
namespace mp4 = support::mp4;
using base::Json;

using test_support::ScopedTz;

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> folder_files(const std::string& dir) {
    // Maps each direct entry's name to its full bytes, so two snapshots compare equal only when
    // the same names hold the same contents.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = base::files::read_all(e.path().string());
    return files;
}

// ------------------------------------------------------------------------ pure rules

TEST(UploadSetRules, AverageSpeed) {
    struct Case {
        std::vector<double> samples;
        double want;
        const char* why;
    };
    // In the third case a plain left-to-right sum gives 1e16 + 1 == 1e16 in double precision, then
    // 0 after adding -1e16. Only a compensated sum keeps the 1 and yields 1/3, rounded to 0.33.
    // The values 0.125 and 0.375 are exact in binary, so they are true ties between two
    // two-decimal results.
    const Case cases[] = {
        {{10.0, 20.0, 31.0}, 20.33, "61 / 3 rounds to 2 decimals"},
        {{48.24}, 48.24, "a single sample is its own mean"},
        {{1e16, 1.0, -1e16}, 0.33, "compensated sum keeps the 1 a plain sum loses"},
        {{0.125, 0.125}, 0.12, "an exact tie goes to the even digit"},
        {{0.375}, 0.38, "an exact tie goes to the even digit, upwards"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::average_speed(c.samples), c.want) << c.why;
    // A NaN sample makes the mean NaN rather than being skipped or raising.
    EXPECT_TRUE(std::isnan(detail::average_speed({1.0, NAN})));
    EXPECT_EQ(detail::average_speed({INFINITY, 1.0}), INFINITY) << "no NaN from the compensation";
}

TEST(UploadSetRules, StemHour) {
    struct Case {
        const char* stem;
        std::int64_t hour;
    };
    // The hour is the two characters that follow the first eleven, counted as characters rather
    // than bytes. It is parsed as a signed integer that allows surrounding white space and
    // non-ASCII decimal digits. The underscore itself is never checked, as the last case shows,
    // and a single remaining character is enough.
    const Case cases[] = {
        {"2024-05-01_22-10-00", 22},
        {"2024-05-01_04-10-00", 4},
        {"2024-05-01_ 5-10-00", 5},   // white space around the number is allowed
        {"2024-05-01_5\t-10-00", 5},
        {"2024-05-01_+7-10-00", 7},
        {"2024-05-01_-3-10-00", -3},
        {"2024-05-01_\xef\xbc\x90\xef\xbc\x98-10", 8},  // full-width digits 0 and 8
        {"2024-05-01_\xd9\xa1\xd9\xa2-10", 12},         // Arabic-Indic digits 1 and 2
        {"2024-05-01_9", 9},                            // only one character left
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "17", 17},  // counted in characters
    };
    for (const auto& c : cases) EXPECT_EQ(detail::stem_hour(Json(c.stem)), c.hour) << c.stem;
    for (const char* bad : {"2024-05-01_xx-10-00", "2024-05-01", "2024-05-01_", "2024-05-01_  -", "2024-05-01_1_",
                            "2024-05-01_+-", "2024-05-01_\xef\xbb\xbf" "5"})
        EXPECT_THROW(detail::stem_hour(Json(bad)), base::ValueError) << bad;
    // A stem that is a JSON number or null raises TypeError, not ValueError: it must be text
    // before its characters are parsed.
    EXPECT_THROW(detail::stem_hour(Json(202405012210)), base::TypeError);
    EXPECT_THROW(detail::stem_hour(Json(nullptr)), base::TypeError);
}

TEST(UploadSetRules, StemThatNamesAPathIsRefused) {
    // Each of these would name something other than one plain entry inside the staging folder:
    // nothing, the current or parent folder, or a path with a slash.
    for (const char* bad : {"", ".", "..", "../../../ab05/x", "/abs/2024-05-01_10-00-00"})
        EXPECT_THROW(detail::check_plain_stem(Json(bad)), base::ValueError) << bad;
    // The explicit length 20 keeps the embedded NUL; the const char* constructor would stop there
    // and leave a stem that looks valid.
    EXPECT_THROW(detail::check_plain_stem(Json(std::string("2024-05-01_10\0-00-00", 20))), base::ValueError);
    EXPECT_NO_THROW(detail::check_plain_stem(Json("2024-05-01_10-00-00")));
    // A stem that only begins with dots is still one plain name, so only exactly "." and ".." are
    // refused.
    EXPECT_NO_THROW(detail::check_plain_stem(Json("..2024")));
}

TEST(UploadSetRules, ThresholdsResolution) {
    // Defaults in the order as_list reads them: minimum speed 5 km/h, maximum speed 65 km/h, night
    // start hour 22, night end hour 5, minimum rows 100.
    const Json defaults = Json::array({5, 65, 22, 5, 100});
    auto as_list = [](const detail::Thresholds& t) {
        return Json::array({t.min_speed_kmh, t.max_speed_kmh, t.night_start_time, t.night_end_time,
                            t.min_sei_rows_per_minute});
    };
    // Each falsy value, whatever its JSON type, counts as no thresholds at all and yields the
    // defaults.
    for (const Json& empty : {Json(nullptr), Json::object(), Json::array(), Json(""), Json(false), Json(0), Json(0.0)})
        EXPECT_EQ(as_list(detail::resolve_thresholds(empty)).dump(), defaults.dump()) << empty.dump();

    // Known keys override the defaults one by one; a key present with null replaces its default
    // with null.
    const Json some = {{"min_speed_kmh", 7.5}, {"unknown", 1}, {"night_end_time", nullptr}};
    EXPECT_EQ(as_list(detail::resolve_thresholds(some)).dump(), "[7.5,65,22,null,100]")
        << "a present null stays null; other keys change nothing";

    // A truthy value that is not an object raises TypeError.
    for (const Json& bad : {Json::array({1}), Json("x"), Json(true), Json(3)})
        EXPECT_THROW(detail::resolve_thresholds(bad), base::TypeError) << bad.dump();
}

TEST(UploadSetRules, VerdictTestsInOrder) {
    // Null resolves to the defaults, so the cases below test those boundaries.
    const auto t = detail::resolve_thresholds(nullptr);
    struct Case {
        std::int64_t rows, hour;
        double avg;
        bool eligible;
        const char* why;
    };
    // With the defaults, rows must be at least 100. Hours from 22 on, or before 5, are night. The
    // mean must lie within 5 to 65 km/h, both ends included. NaN fails every comparison, so it
    // fails the speed test.
    const Case cases[] = {
        {100, 12, 30.0, true, "exactly 100 rows pass"},
        {99, 12, 30.0, false, "99 rows fail"},
        {100, 22, 30.0, false, "22 is night"},
        {100, 4, 30.0, false, "4 is night"},
        {100, 5, 30.0, true, "5 is day"},
        {100, 21, 30.0, true, "21 is day"},
        {100, 12, 5.0, true, "exactly the lowest speed passes"},
        {100, 12, 4.99, false, "below the lowest speed"},
        {100, 12, 65.0, true, "exactly the highest speed passes"},
        {100, 12, 65.01, false, "above the highest speed"},
        {100, 12, NAN, false, "an unknown speed never passes"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::is_eligible(c.rows, c.hour, c.avg, t), c.eligible) << c.why;

    // Builds thresholds from a partial object, so each check below changes one or two keys against
    // the defaults.
    auto with = [](Json overrides) { return detail::resolve_thresholds(overrides); };
    // A night that starts before it ends covers every hour.
    for (int hour = 0; hour < 24; ++hour)
        EXPECT_FALSE(detail::is_eligible(500, hour, 30.0, with({{"night_start_time", 3}, {"night_end_time", 6}})));
    // Integer against float compares exactly; booleans are 0 and 1.
    EXPECT_TRUE(detail::is_eligible(100, 12, 30.0, with({{"min_sei_rows_per_minute", 99.5}})));
    // 100 rows pass against 99.5 and fail against 100.5, so the integer count is compared with the
    // fraction as it stands, without rounding either side.
    EXPECT_FALSE(detail::is_eligible(100, 12, 30.0, with({{"min_sei_rows_per_minute", 100.5}})));
    // A threshold of true acts as 1, so a single row is enough.
    EXPECT_TRUE(detail::is_eligible(1, 12, 30.0, with({{"min_sei_rows_per_minute", true}})));
    // The largest unsigned 64-bit value is above any int64 row count; the comparison must not wrap
    // it to a small or negative number.
    EXPECT_FALSE(detail::is_eligible(100, 12, 30.0, with({{"min_sei_rows_per_minute", 18446744073709551615u}})));
    // No hour reaches a night start of 1e300, and 12 is not before 5, so the night test passes.
    EXPECT_TRUE(detail::is_eligible(100, 12, 30.0, with({{"night_start_time", 1e300}})));

    // A threshold that is read must be a number; one after a failed test is never read.
    EXPECT_THROW(detail::is_eligible(100, 12, 30.0, with({{"min_speed_kmh", nullptr}})), base::TypeError);
    // At hour 12 the start test is false, so the end value is read, and its text type raises.
    EXPECT_THROW(detail::is_eligible(100, 12, 30.0, with({{"night_end_time", "5"}})), base::TypeError);
    // Tests run in the order rows, night start, night end, minimum speed, maximum speed. With 99
    // rows the first test fails, so the null minimum is never read.
    EXPECT_NO_THROW(detail::is_eligible(99, 12, 30.0, with({{"min_speed_kmh", nullptr}})));
    EXPECT_NO_THROW(detail::is_eligible(100, 23, 30.0, with({{"night_end_time", Json::array()}})))
        << "an hour past the night start settles the night test";
    // 4.0 km/h fails the minimum, so the invalid maximum is never compared.
    EXPECT_NO_THROW(detail::is_eligible(100, 12, 4.0, with({{"max_speed_kmh", Json::object()}})));
}

TEST(UploadSetRules, Sha256FileReadsAcrossPieces) {
    const std::string dir = testing::TempDir() + "/sha256_file";
    fs::create_directories(dir);
    // The file is two MiB plus 12345 bytes, so a reader that hashes in fixed-size pieces needs
    // several reads and ends on a short one.
    std::string bytes((std::size_t{1} << 20) * 2 + 12345, '\0');
    // The i / 1000 term breaks the period of 256 that i * 7 alone would have, so a piece hashed
    // twice or out of place changes the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
    mp4::write_file(dir + "/big", bytes);
    mp4::write_file(dir + "/empty", "");
    EXPECT_EQ(detail::sha256_file(dir + "/big"), base::hash::sha256_hex(bytes));
    // An empty file must still yield a digest rather than an error.
    EXPECT_EQ(detail::sha256_file(dir + "/empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A missing file raises FileNotFoundError, not a generic OS error.
    EXPECT_THROW(detail::sha256_file(dir + "/missing"), base::FileNotFoundError);
    fs::remove_all(dir);
}

// ------------------------------------------------------------------------ real drives

// A clip's frames: `count` messages at one speed and position, frame numbers from 0.
struct Frames {
    // One SEI message per frame, so count becomes the CSV's row count and the row count the
    // verdict judges.
    int count;
    // Metres per second. The verdict reports km/h, so 10.0 becomes 36.0 and 13.4 becomes 48.24.
    float speed_mps = 10.0f;
    double lat = 37.5;
    double lon = -122.25;
};

// For each frame it emits one SEI NAL unit holding the serialized metadata, then one slice unit,
// and wraps all of them in the car's MP4 layout.
std::string clip_bytes(const Frames& f) {
    std::string units;
    for (int i = 0; i < f.count; ++i) {
        SeiMetadata m;
        m.set_frame_seq_no(static_cast<std::uint64_t>(i));
        m.set_vehicle_speed_mps(f.speed_mps);
        m.set_latitude_deg(f.lat);
        m.set_longitude_deg(f.lon);
        units += mp4::nal(mp4::sei_unit(m.SerializeAsString()));
        units += mp4::nal(mp4::slice_unit(200));
    }
    return mp4::car_layout(units);
}

// The staged per-camera CSV must begin with this exact header, CRLF ending included.
const char* const CSV_HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";

class PrepareTest : public ::testing::Test {
protected:
    // Each test gets a private mount namespace with an ext4 image mounted at a path containing a
    // space. That mount is the only drive root the call accepts.
    void SetUp() override {
        std::string why;
        box_ = test_support::MountSandbox::create(&why);
        // Without root or loop mounts there is no real drive to stage from, so the test is skipped
        // with the sandbox's reason.
        if (!box_) GTEST_SKIP() << "needs a private mount namespace with loop mounts (run as root): " << why;
        drive_ = box_->mount_image("/media/CAR DRIVE", "ext4", 16);
        roots_ = {drive_};
        staging_ = "/tmp/home/.tavlin/upload_staging";
    }

    // Writes a synthetic clip into the drive's RecentClips folder and returns the absolute path a
    // request would carry.
    std::string clip(const std::string& name, const Frames& f) {
        const std::string path = drive_ + "/TeslaCam/RecentClips/" + name;
        test_support::write_file(path, clip_bytes(f));
        return path;
    }
    // A clip that the car cut short: no index box, so no metadata.
    std::string broken_clip(const std::string& name) {
        // The mdat box claims more bytes than follow, so the file looks cut off and yields no
        // metadata.
        const std::string path = drive_ + "/TeslaCam/RecentClips/" + name;
        test_support::write_file(path, mp4::ftyp() + mp4::box_claiming("mdat", 100000, "partial"));
        return path;
    }

    // Clips keep the given order; the tests rely on it for source choice and for camera order in
    // fused entries.
    static Json minute(const std::string& stem, Json ts, std::vector<std::pair<std::string, std::string>> clips) {
        Json m = {{"stem", stem}, {"ts", std::move(ts)}, {"clips", Json::array()}};
        for (auto& [path, camera] : clips) m["clips"].push_back({{"path", path}, {"camera", camera}});
        return m;
    }

    // Null thresholds resolve to the defaults.
    Json prepare(const Json& minutes, const Json& thresholds = nullptr) {
        return footage::prepare_upload_set(minutes, roots_, Json(staging_), thresholds);
    }

    std::unique_ptr<test_support::MountSandbox> box_;
    std::string drive_;
    std::vector<std::string> roots_;
    std::string staging_;
};

TEST_F(PrepareTest, NoMinutesCreatesThePrivateFolderAndWritesNothing) {
    // With no minutes every list is empty and both counters are zero; the key order of the dump is
    // checked too.
    const Json set = prepare(Json::array());
    EXPECT_EQ(set.dump(),
              R"({"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":0,"dropped_minutes":0,"verdicts":[]})");
    // Both the parent and the staging folder must end up with exactly mode 0700; the mask drops
    // the file-type bits.
    for (const std::string dir : {"/tmp/home/.tavlin", "/tmp/home/.tavlin/upload_staging"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    EXPECT_TRUE(fs::is_empty(staging_));
}

TEST_F(PrepareTest, StagingFolderIsPrivateWhenThisUserOwnsIt) {
    // Each case prepares the tree, then runs an empty prepare. Folders of the running user are
    // narrowed to 0700, while a folder owned by another uid keeps its 0755.
    struct Case {
        const char* why;
        std::function<void()> before;
        unsigned mode;
    } cases[] = {
        {"the parent exists, open to all", [] { fs::create_directories("/tmp/home/.tavlin"), ::chmod("/tmp/home/.tavlin", 0755); },
         0700},
        {"the folder exists, open to all", [this] { fs::create_directories(staging_), ::chmod(staging_.c_str(), 0777); },
         0700},
        {"the folder exists and is another user's",
         [this] { fs::create_directories(staging_), ::chmod(staging_.c_str(), 0755), (void)::chown(staging_.c_str(), 65534, 65534); },
         0755},
    };
    for (const auto& c : cases) {
        // Starting each case from no tree keeps one case's folder from deciding the next one's
        // result.
        fs::remove_all("/tmp/home");
        c.before();
        prepare(Json::array());
        struct stat st {};
        ASSERT_EQ(::stat(staging_.c_str(), &st), 0) << c.why;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.why;
    }
    fs::remove_all("/tmp/home");
}

TEST_F(PrepareTest, EligibleMinuteIsStagedByteForByte) {
    // Local time decides which day each GPS point belongs to, so the zone is pinned.
    ScopedTz tz("America/New_York");
    // 2024-03-10 08:15:00 EDT, with a fraction the page may send.
    const Json ts = 1710072900.5;
    // 13.4 m/s is 48.24 km/h, the speed the verdict reports below.
    const std::string front = clip("2024-03-10_08-15-00-front.mp4", {120, 13.4f, 37.5, -122.25});
    const std::string back = clip("2024-03-10_08-15-00-back.mp4", {110, 13.4f, 37.5, -122.25});
    const Json set = prepare(Json::array({minute("2024-03-10_08-15-00", ts, {{front, "front"}, {back, "back"}})}));

    // One row per frame: the frame number counts up, speed is printed with two decimals, and unset
    // fields appear as zero, false, GEAR_PARK or NONE.
    const std::string front_csv_bytes = [] {
        std::string csv = CSV_HEADER;
        for (int i = 0; i < 120; ++i)
            csv += "0,GEAR_PARK," + std::to_string(i) + ",13.40,0,0,false,false,false,NONE,37.5,-122.25,0,0,0,0\r\n";
        return csv;
    }();
    const std::string front_csv = staging_ + "/2024-03-10_08-15-00-front.sei";
    const std::string back_csv = staging_ + "/2024-03-10_08-15-00-back.sei";
    EXPECT_EQ(base::files::read_all(front_csv), front_csv_bytes);
    const std::string back_bytes = base::files::read_all(back_csv);
    // Only the back CSV's header is checked here; its full bytes feed the fusion below.
    EXPECT_EQ(back_bytes.substr(0, std::string(CSV_HEADER).size()), CSV_HEADER);

    // The staged fused file must hold exactly what fuse_sei_files makes of the two staged CSVs.
    const auto fused = core::storage::fusion::fuse_sei_files({{"front", front_csv_bytes}, {"back", back_bytes}});
    const std::string fused_path = staging_ + "/2024-03-10_08-15-00.fused.sei";
    EXPECT_EQ(base::files::read_all(fused_path), fused.data);

    // Frames 0, 36, 72 and 108 of the front clip, one second apart from the minute's ts.
    std::string gps_text;
    // 120 frames give points at frames 0, 36, 72 and 108, one second apart. The ts 1710072900.5 s
    // becomes 1710072900500 ms, and each later point adds 1000 ms. Both leading fields hold that
    // time, and the speed stays in m/s.
    for (std::int64_t ms : {1710072900500, 1710072901500, 1710072902500, 1710072903500})
        gps_text += std::to_string(ms) + "," + std::to_string(ms) + ",37.5,-122.25,0,13.4,0,0,0\n";
    // The log name is the day's local date, a dash, the first eight hex digits of the SHA-256 of
    // the log's bytes, then .log.
    const std::string gps_name = "2024-03-10-" + base::hash::sha256_hex(gps_text).substr(0, 8) + ".log";
    EXPECT_EQ(base::files::read_all(staging_ + "/" + gps_name), gps_text);

    // Each entry holds a name, a path, a human-readable size from fmt_size, the exact byte count,
    // a type, a ts, the minute stem, a camera and the SHA-256 of the bytes.
    auto item = [&](const std::string& name, const std::string& path, const std::string& type, Json item_ts,
                    Json minute_v, Json camera, const std::string& bytes) {
        Json i = {{"name", name}, {"path", path}, {"size", ""}, {"size_bytes", bytes.size()}, {"type", type},
                  {"ts", item_ts}, {"minute", minute_v}, {"camera", camera}, {"hash", base::hash::sha256_hex(bytes)}};
        i["size"] = core::storage::drives::fmt_size(double(bytes.size()));
        return i;
    };
    const std::string m = "2024-03-10_08-15-00";
    Json want = Json::object();
    // Clips are listed at their drive paths and are never copied, which is why the staging folder
    // holds just the four files counted below.
    want["clips"] = {item(m + "-front.mp4", front, "recent", ts, m, "front", base::files::read_all(front)),
                     item(m + "-back.mp4", back, "recent", ts, m, "back", base::files::read_all(back))};
    want["sei"] = {item(m + "-front.sei", front_csv, "sei", ts, m, "front", front_csv_bytes),
                   item(m + "-back.sei", back_csv, "sei", ts, m, "back", back_bytes)};
    // The fused entry has no camera of its own; instead it lists the cameras it combines, in the
    // order the request gives them.
    Json fused_item = item(m + ".fused.sei", fused_path, "fused_sei", ts, m, nullptr, fused.data);
    fused_item["cameras"] = {"front", "back"};
    want["fused"] = {fused_item};
    // Local midnight that starts 10 March 2024 in New York, as a whole number.
    want["gps"] = {item(gps_name, staging_ + "/" + gps_name, "gps", 1710046800, nullptr, nullptr, gps_text)};
    // The GPS entry's ts is the local midnight of its day as a whole number, with no minute and no
    // camera.
    want["no_valid_sei"] = 0;
    want["dropped_minutes"] = 0;
    // The verdict records the stem's hour and the source clip's row count. The samples are that
    // clip's speeds in km/h, and their mean 48.24 lies inside 5 to 65.
    want["verdicts"] = Json::parse(R"([{"minute":"2024-03-10_08-15-00","eligible":true,"row_count":120,
        "samples_kmh":[48.24,48.24,48.24],"avg_speed_kmh":48.24,"hour":8}])");
    EXPECT_EQ(set.dump(), want.dump());

    // Only the staged files are left: no temp files, nothing else.
    auto files = folder_files(staging_);
    // Two per-camera CSVs, the fused file and one day's log; any leftover temp file would raise
    // the count.
    EXPECT_EQ(files.size(), 4u);

    // The same request again replaces every file with the same bytes and gives the same set.
    const Json again = prepare(Json::array({minute("2024-03-10_08-15-00", ts, {{front, "front"}, {back, "back"}})}));
    // A second run replaces every staged file rather than failing on existing names, and its
    // result does not depend on what the folder already held.
    EXPECT_EQ(again.dump(), set.dump());
    EXPECT_EQ(folder_files(staging_), files);
}

TEST_F(PrepareTest, DroppedMinutesAndCounters) {
    ScopedTz tz("UTC");
    // A valid clip that lies outside every allowed root.
    const std::string outside = "/tmp/outside-front.mp4";
    test_support::write_file(outside, clip_bytes({120}));
    const Json set = prepare(Json::array({
        // The second clip lies outside every drive: dropped, no SEI count, its stem unread.
        Json{{"clips", Json::array({{{"path", clip("2024-05-01_10-00-00-front.mp4", {120, 10.0f, 1.0, 1.0})},
                                     {"camera", "front"}},
                                    {{"path", outside}, {"camera", "back"}},
                                    {{"path", clip("2024-05-01_10-00-00-left.mp4", {120})}, {"camera", "left"}}})}},
        // Two clips without metadata, the first after a refused one: every clip is still tried.
        minute("2024-05-01_10-01-00", 1714557660,
               {{drive_ + "/missing.mp4", "front"},
                {broken_clip("2024-05-01_10-01-00-back.mp4"), "back"},
                {broken_clip("2024-05-01_10-01-00-left.mp4"), "left"}}),
        // A clip without metadata needs no camera label: the minute is dropped first.
        Json{{"stem", "2024-05-01_10-02-00"}, {"ts", 1714557720},
             {"clips", Json::array({{{"path", broken_clip("2024-05-01_10-02-00-front.mp4")}}})}},
        minute("2024-05-01_10-03-00", 1714557780, {{clip("2024-05-01_10-03-00-front.mp4", {40, 10.0f, 2.0, 2.0}), "front"}}),
    }));
    // Three minutes are dropped: the first for a clip outside the roots, the second and third for
    // clips without metadata. no_valid_sei counts only clips whose metadata could not be read, not
    // missing files. The two broken clips of the second minute and the one of the third make 3,
    // while missing.mp4 and the outside clip add nothing.
    EXPECT_EQ(set["dropped_minutes"], 3);
    EXPECT_EQ(set["no_valid_sei"], 3);
    ASSERT_EQ(set["verdicts"].size(), 1u);
    EXPECT_EQ(set["verdicts"][0]["minute"], "2024-05-01_10-03-00");
    // 40 frames is below the 100-row minimum.
    EXPECT_EQ(set["verdicts"][0]["eligible"], false);  // 40 rows
    // An ineligible minute contributes nothing but its GPS points.
    EXPECT_TRUE(set["clips"].empty());
    EXPECT_TRUE(set["sei"].empty());
    EXPECT_TRUE(set["fused"].empty());
    // Only the judged minute's points reach the log: none of the dropped minute at 1.0, 1.0.
    ASSERT_EQ(set["gps"].size(), 1u);
    // 40 frames give points at frames 0 and 36 only: two lines one second apart from 1714557780000
    // ms, at 10 m/s.
    EXPECT_EQ(base::files::read_all(set["gps"][0]["path"].get<std::string>()), "1714557780000,1714557780000,2.0,2.0,0,10.0,0,0,0\n"
                                                "1714557781000,1714557781000,2.0,2.0,0,10.0,0,0,0\n");
    // Only that log remains; the ineligible minute leaves no CSV in the folder.
    EXPECT_EQ(folder_files(staging_).size(), 1u);
}

TEST_F(PrepareTest, ClipWhoseBytesCannotBeReadCountsAsWithoutMetadata) {
    // Its metadata reads, its bytes do not open: the extraction failed, not the file lookup.
    const std::string locked = clip("2024-05-01_10-00-00-front.mp4", {120});
    // Mode 0600 keeps the user nobody from opening the bytes while lookup still succeeds. The clip
    // is found, but its extraction fails.
    ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
    fs::create_directories("/tmp/shared");
    // A world-writable parent lets nobody create the staging folder beneath it.
    fs::permissions("/tmp/shared", fs::perms::all);
    const Json minutes = Json::array({minute("2024-05-01_10-00-00", 1714557600, {{locked, "front"}}),
                                      minute("2024-05-01_10-01-00", 1714557660, {{drive_ + "/gone.mp4", "front"}})});
    // Runs the call as nobody and returns both counters as text; an empty result means the switch
    // was impossible.
    const auto counts = test_support::run_as_nobody([&] {
        const Json set = footage::prepare_upload_set(minutes, roots_, Json("/tmp/shared/staging"));
        return set["no_valid_sei"].dump() + " " + set["dropped_minutes"].dump();
    });
    if (!counts) GTEST_SKIP() << "cannot run as the unprivileged user nobody";
    // The unreadable clip counts as without metadata, the missing file does not, and both minutes
    // are dropped.
    EXPECT_EQ(*counts, "1 2");
}

TEST_F(PrepareTest, GpsSourceNightAndThresholds) {
    ScopedTz tz("UTC");
    const Json set = prepare(Json::array({
        // Night: never eligible with the defaults; its points still reach the log, after the
        // earlier minutes that the request lists behind it.
        minute("2024-05-01_22-10-00", 1714601400, {{clip("2024-05-01_22-10-00-front.mp4", {120, 10.0f, 7.0, 7.0}), "front"}}),
        // "front" is the source although it comes second.
        minute("2024-05-01_10-00-00", 1714557600,
               {{clip("2024-05-01_10-00-00-back.mp4", {150, 20.0f, 1.0, 1.0}), "back"},
                {clip("2024-05-01_10-00-00-front.mp4", {120, 5.0f, 2.0, 2.0}), "front"}}),
        // A front clip of 99 frames fails the rows test whatever the others hold.
        minute("2024-05-01_11-00-00", 1714561200,
               {{clip("2024-05-01_11-00-00-back.mp4", {300, 10.0f, 3.0, 3.0}), "back"},
                {clip("2024-05-01_11-00-00-front.mp4", {99, 10.0f, 4.0, 4.0}), "front"}}),
        // Without a front clip the first one is the source.
        minute("2024-05-01_12-00-00", 1714564800,
               {{clip("2024-05-01_12-00-00-left.mp4", {37, 10.0f, 5.0, 5.0}), "left"},
                {clip("2024-05-01_12-00-00-right.mp4", {300, 10.0f, 6.0, 6.0}), "right"}}),
    }));
    // Verdicts keep request order, so the night minute comes first here, although its points come
    // last in the time-ordered log.
    const Json& v = set["verdicts"];
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0]["hour"], 22);
    EXPECT_EQ(v[0]["eligible"], false);
    // The front clip is the source despite the back clip's 150 frames: 120 rows at 5 m/s gives
    // 18.0 km/h.
    EXPECT_EQ(v[1].dump(), R"({"minute":"2024-05-01_10-00-00","eligible":true,"row_count":120,"samples_kmh":[18.0,18.0,18.0],"avg_speed_kmh":18.0,"hour":10})");
    // The front clip's 99 rows decide, even though the back clip holds 300.
    EXPECT_EQ(v[2]["row_count"], 99);
    EXPECT_EQ(v[2]["eligible"], false);
    // With no front clip the first listed, left, is the source, and its 37 rows fail although
    // right holds 300.
    EXPECT_EQ(v[3]["row_count"], 37);
    EXPECT_EQ(v[3]["eligible"], false);
    // Only the 10-00 minute is eligible: one fused file with its cameras in request order, and its
    // two clip entries.
    ASSERT_EQ(set["fused"].size(), 1u);
    EXPECT_EQ(set["fused"][0]["cameras"].dump(), R"(["back","front"])");
    EXPECT_EQ(set["clips"].size(), 2u);
    // Neither the night minute's CSV nor the 99-row minute's fused file may stay in the folder.
    EXPECT_FALSE(fs::exists(staging_ + "/2024-05-01_22-10-00-front.sei"));
    EXPECT_FALSE(fs::exists(staging_ + "/2024-05-01_11-00-00.fused.sei"));

    // Each minute's points come from its source clip only, in time order.
    ASSERT_EQ(set["gps"].size(), 1u);
    // Points per source: 120 frames give 4, 99 give 3 and 37 give 2, one every 36 frames.
    std::string coords;
    std::istringstream lines(base::files::read_all(set["gps"][0]["path"].get<std::string>()));
    // Each line begins with a 13-digit millisecond time, so searching from index 14 skips the
    // first comma and finds the second. The next seven characters are lat,lon with one decimal
    // each.
    for (std::string line; std::getline(lines, line);) coords += line.substr(line.find(',', 14) + 1, 7) + " ";
    EXPECT_EQ(coords, "2.0,2.0 2.0,2.0 2.0,2.0 2.0,2.0 4.0,4.0 4.0,4.0 4.0,4.0 5.0,5.0 5.0,5.0 "
                      "7.0,7.0 7.0,7.0 7.0,7.0 7.0,7.0 ");

    // Thresholds from the page: a later night start admits hour 22; a key sent as null
    // stays null and fails the comparison that reads it.
    const Json night = Json::array({minute("2024-05-01_22-10-00", 1714601400,
                                           {{drive_ + "/TeslaCam/RecentClips/2024-05-01_22-10-00-front.mp4", "front"}})});
    // Hour 22 is neither at or after 23 nor before 5, so the minute counts as day and its 36 km/h
    // passes.
    EXPECT_EQ(prepare(night, {{"night_start_time", 23}})["verdicts"][0]["eligible"], true);
    // Hour 22 is night under the default start, so the null speed minimum is never read.
    EXPECT_EQ(prepare(night, {{"min_speed_kmh", nullptr}, {"night_end_time", 5}})["verdicts"][0]["eligible"], false)
        << "a night minute never reads the speed thresholds";
    // Once hour 22 counts as day, the null minimum is read and raises TypeError.
    EXPECT_THROW(prepare(night, {{"night_start_time", 23}, {"min_speed_kmh", nullptr}}), base::TypeError);
}

// Each day's log is put in place before the next day's is written, so a write that fails
// on a later day (here: the staging file system is full) leaves the earlier days' logs in
// the folder, as every file staged before the failing step stays.
TEST_F(PrepareTest, DayLogsStagedBeforeALaterDayFailsStayInTheFolder) {
    ScopedTz tz("UTC");
    const Json minutes = Json::array({
        minute("2024-05-01_10-00-00", 1714557600, {{clip("2024-05-01_10-00-00-front.mp4", {120}), "front"}}),
        minute("2024-05-02_10-00-00", 1714644000, {{clip("2024-05-02_10-00-00-front.mp4", {120}), "front"}}),
    });
    // Returns the number of blocks in use on the staging file system and reports its block size
    // through the pointer.
    auto used_blocks = [this](unsigned long* block_size) {
        struct statvfs st {};
        if (::statvfs(staging_.c_str(), &st) != 0) throw std::runtime_error("statvfs " + staging_);
        *block_size = st.f_bsize;
        return st.f_blocks - st.f_bfree;
    };
    // What the whole set takes, on a file system of its own with room to spare.
    box_->mount_tmpfs(staging_);
    const Json set = prepare(minutes);
    ASSERT_EQ(set["gps"].size(), 2u);
    const std::string first_day = set["gps"][0]["name"], second_day = set["gps"][1]["name"];
    ASSERT_EQ(first_day.substr(0, 11), "2024-05-01-");
    const std::string first_log = base::files::read_all(staging_ + "/" + first_day);
    unsigned long block = 0;
    const auto needed = used_blocks(&block);
    box_->unmount(staging_);

    // One block short: the last write, the second day's log, finds the file system full.
    box_->mount_tmpfs(staging_, (needed - 1) * block);
    try {
        prepare(minutes);
        ADD_FAILURE() << "no error with one block too few";
    } catch (const base::OSError& e) {
        EXPECT_EQ(e.error_number(), ENOSPC) << e.what();
    }
    // Even though the call failed, the first day's log must be whole and in place.
    EXPECT_EQ(base::files::read_all(staging_ + "/" + first_day), first_log) << "the first day's log is not in the folder";
    EXPECT_FALSE(fs::exists(staging_ + "/" + second_day));
    // Every minute's files are staged before any log is written.
    EXPECT_TRUE(fs::exists(staging_ + "/2024-05-02_10-00-00.fused.sei")) << "the minutes come before the logs";
    box_->unmount(staging_);
}

TEST_F(PrepareTest, ReadingClipsAheadChangesNothing) {
    ScopedTz tz("UTC");
    Json minutes = Json::array();
    for (int m = 0; m < 8; ++m) {
        // Minute 5 gets hour 23 and is night; every other minute is at hour 10.
        const std::string stem = "2024-05-01_" + std::string(m == 5 ? "23" : "10") + "-0" + std::to_string(m) + "-00";
        std::vector<std::pair<std::string, std::string>> clips;
        // Minute 6 has more clips than the readers may hold ahead.
        for (int c = 0; c < (m == 6 ? 11 : 3); ++c) {
            // Index 0 is back, 1 is front, and the rest are left2, left3 and so on, so front is
            // always the source.
            const std::string camera = c == 0 ? "back" : (c == 1 ? "front" : "left" + std::to_string(c));
            const std::string name = stem + "-" + camera + ".mp4";
            // Minute 3's front clip is broken, so that minute is dropped. Frames 100 + 40m + c are
            // always at least 100. Front speeds of 2(m + 1) m/s run from 7.2 to 57.6 km/h, so
            // every other day minute is eligible.
            clips.emplace_back(m == 3 && c == 1 ? broken_clip(name)
                                                : clip(name, {100 + 40 * m + c, 2.0f * float(m + c), 1.0 + m, 2.0 + c}),
                               camera);
        }
        minutes.push_back(minute(stem, 1714557600 + 60 * m, clips));
    }
    // Zero readers means each clip is read only at its turn; that run is the reference the others
    // must match.
    const Json in_turn = footage::detail::prepare_upload_set(minutes, roots_, Json(staging_), nullptr, 0u);
    const auto files = folder_files(staging_);
    EXPECT_EQ(in_turn["dropped_minutes"], 1);
    EXPECT_EQ(in_turn["fused"].size(), 6u);  // minute 3 is dropped, minute 5 lies at night
    for (unsigned readers : {1u, 3u, 16u}) {
        // Clearing the folder keeps files from the previous run from masking one that was never
        // written.
        fs::remove_all(staging_);
        EXPECT_EQ(footage::detail::prepare_upload_set(minutes, roots_, Json(staging_), nullptr, readers).dump(),
                  in_turn.dump())
            << readers << " readers";
        EXPECT_EQ(folder_files(staging_), files) << readers << " readers";
    }
}

TEST_F(PrepareTest, ClipsAreReadAtTheirTurnWhenStagingSharesAFileSystemWithADrive) {
    ScopedTz tz("UTC");
    // The staging folder lies on the drive. The second minute's clip is the file that the
    // first minute's per-camera CSV replaces: read at its turn it is that CSV, which holds
    // no metadata; read ahead, it would still be a clip.
    staging_ = drive_ + "/staging";
    // The staging folder lies on the drive, inside the only root.
    fs::create_directories(staging_);
    Json minutes = Json::array();
    for (int m = 0; m < 4; ++m) {
        const std::string stem = "2024-05-01_10-0" + std::to_string(m) + "-00";
        minutes.push_back(minute(stem, 1714557600 + 60 * m, {{clip(stem + "-front.mp4", {120}), "front"}}));
        // The "-x" minute points at the CSV path that the first minute of its pair will write;
        // before the call that path holds a valid clip.
        const std::string rewritten = staging_ + "/" + stem + "-front.sei";
        test_support::write_file(rewritten, clip_bytes({120}));
        minutes.push_back(minute(stem + "-x", 1714557630 + 60 * m, {{rewritten, "front"}}));
    }
    const Json set = prepare(minutes);
    // Each "-x" clip is read after its path was replaced by a CSV, so all four lack metadata and
    // their minutes are dropped. The default prepare must read clips at their turn here.
    EXPECT_EQ(set["no_valid_sei"], 4);
    EXPECT_EQ(set["dropped_minutes"], 4);
}

TEST_F(PrepareTest, SourceChoiceNamesAndDaysAtTheirEdges) {
    ScopedTz tz("UTC");
    const Json set = prepare(Json::array({
        // Two clips say "front": the last of them is the source. The second one's only dot
        // is its first character, so its name is kept whole.
        minute("2024-05-01_10-00-00", 1714557600,
               {{clip("2024-05-01_10-00-00-front.mp4", {150, 20.0f, 1.0, 1.0}), "front"},
                {clip(".front", {120, 5.0f, 2.0, 2.0}), "front"}}),
        // Points 1.5 s and 0.5 s before 1970 fall on 31 December 1969, and share its log;
        // the one 0.5 s after falls on 1 January.
        minute("1969-12-31_23-59-58", -1.5, {{clip("1969-12-31_23-59-58-front.mp4", {110, 5.0f, 3.0, 3.0}), "front"}}),
    }));
    ASSERT_EQ(set["verdicts"].size(), 2u);
    // The later "front" (.front, 120 rows at 5 m/s) was chosen over the first (150 rows at 20
    // m/s).
    EXPECT_EQ(set["verdicts"][0]["row_count"], 120);
    EXPECT_EQ(set["verdicts"][0]["samples_kmh"].dump(), "[18.0,18.0,18.0]");
    ASSERT_EQ(set["sei"].size(), 2u);
    // The name has no extension to strip, so .sei is appended to all of it.
    EXPECT_EQ(set["sei"][1]["name"], ".front.sei");
    EXPECT_TRUE(fs::exists(staging_ + "/.front.sei"));
    // Three logs: 31 December 1969, 1 January 1970 and 1 May 2024, in that order.
    ASSERT_EQ(set["gps"].size(), 3u);
    EXPECT_EQ(set["gps"][0]["name"].get<std::string>().substr(0, 11), "1969-12-31-");
    // The 1969 log's ts is that day's UTC midnight, -86400 s; times before the epoch fall to the
    // earlier day rather than toward zero.
    EXPECT_EQ(set["gps"][0]["ts"], -86400);
    // ts -1.5 s plus offsets 0 and 1 s gives -1500 and -500 ms, both on 31 December. The night
    // minute is not eligible, but its points are still logged.
    EXPECT_EQ(base::files::read_all(set["gps"][0]["path"].get<std::string>()), "-1500,-1500,3.0,3.0,0,5.0,0,0,0\n-500,-500,3.0,3.0,0,5.0,0,0,0\n");
    EXPECT_EQ(set["gps"][1]["name"].get<std::string>().substr(0, 11), "1970-01-01-");
    EXPECT_EQ(base::files::read_all(set["gps"][1]["path"].get<std::string>()), "500,500,3.0,3.0,0,5.0,0,0,0\n1500,1500,3.0,3.0,0,5.0,0,0,0\n");
}

TEST_F(PrepareTest, FractionalTsAndDayBoundary) {
    ScopedTz tz("America/New_York");
    // 2024-03-09 23:59:50.25 local: the points cross midnight into 10 March.
    const Json ts = 1710046790.25;
    const std::string front = clip("2024-03-09_23-59-50-front.mp4", {400, 10.0f, 1.5, 2.5});
    const Json set = prepare(Json::array({minute("2024-03-09_23-59-50", ts, {{front, "front"}})}),
                             {{"night_start_time", 24}, {"night_end_time", 0}});
    // A night from 24 to 0 contains no hour, so 23 counts as day and the 400-row minute is
    // eligible.
    EXPECT_EQ(set["verdicts"][0]["eligible"], true);
    // The fractional ts is kept exactly as given in every minute-level entry.
    EXPECT_EQ(set["clips"][0]["ts"].dump(), "1710046790.25");
    EXPECT_EQ(set["sei"][0]["ts"].dump(), "1710046790.25");
    EXPECT_EQ(set["fused"][0]["ts"].dump(), "1710046790.25");
    const Json& gps = set["gps"];
    ASSERT_EQ(gps.size(), 2u);
    EXPECT_EQ(gps[0]["name"].get<std::string>().substr(0, 11), "2024-03-09-");
    // These are the local midnights of 9 and 10 March in New York, 86400 s apart.
    EXPECT_EQ(gps[0]["ts"].dump(), "1709960400");
    EXPECT_EQ(gps[1]["name"].get<std::string>().substr(0, 11), "2024-03-10-");
    EXPECT_EQ(gps[1]["ts"].dump(), "1710046800");
    // 12 points, offsets 0 to 11 s: the last two fall after midnight.
    EXPECT_EQ(base::files::read_all(gps[1]["path"].get<std::string>()), "1710046800250,1710046800250,1.5,2.5,0,10.0,0,0,0\n"
                                         "1710046801250,1710046801250,1.5,2.5,0,10.0,0,0,0\n");
}

TEST_F(PrepareTest, ErrorsSurfaceInRequestOrder) {
    ScopedTz tz("UTC");
    const std::string good = clip("2024-05-01_10-00-00-front.mp4", {120});
    const Json eligible = minute("2024-05-01_10-00-00", 1714557600, {{good, "front"}});
    auto with_minute = [&](Json m) { return Json::array({eligible, std::move(m)}); };
    // Returns a copy of a minute with one key removed; clip_without does the same for a key of its
    // first clip.
    auto no_key = [](Json m, const char* key) {
        m.erase(key);
        return m;
    };
    auto clip_without = [&](const char* key) {
        Json m = eligible;
        m["clips"][0].erase(key);
        return m;
    };
    struct Case {
        Json minutes;
        Json thresholds;
        const char* type;
        const char* why;
    };
    // Each faulty minute follows one valid, eligible minute, so the error surfaces after that
    // minute was staged; only the raised type's name is compared. The path-that-is-no-text minute
    // has no stem or ts, so its clip is checked before either is needed.
    const Case cases[] = {
        {Json::array(), Json::array({1}), "TypeError", "thresholds that are no map"},
        {with_minute(no_key(eligible, "clips")), nullptr, "KeyError", "a minute without clips"},
        {with_minute(clip_without("path")), nullptr, "KeyError", "a clip without path"},
        {with_minute(Json{{"clips", Json::array({{{"path", 5}}})}}), nullptr, "TypeError", "a path that is no text"},
        {with_minute(clip_without("camera")), nullptr, "KeyError", "a kept clip without camera"},
        {with_minute(no_key(eligible, "stem")), nullptr, "KeyError", "a judged minute without stem"},
        {with_minute(no_key(eligible, "ts")), nullptr, "KeyError", "a judged minute without ts"},
        {with_minute(minute("2024-05-01_1x-00-00", 1, {{good, "front"}})), nullptr, "ValueError", "an hour that is no number"},
        {with_minute(minute("../../../ab05/x", 1, {{good, "front"}})), nullptr, "ValueError", "a stem naming a path"},
        {with_minute(Json{{"stem", "2024-05-01_10-00-00"}, {"ts", 1}, {"clips", Json::array()}}), nullptr,
         "ValueError", "a minute with an empty clip list"},
        {Json::array({eligible}), {{"min_speed_kmh", "5"}}, "TypeError", "a text threshold that is read"},
        {with_minute(minute("2024-05-01_10-00-00", "soon", {{good, "front"}})), nullptr, "TypeError",
         "a ts that is no number, once a point's time is computed"},
        // The first error met wins: the missing stem of the first minute, not the later path.
        {Json::array({no_key(eligible, "stem"), Json{{"clips", Json::array({{{"path", 5}}})}}}), nullptr,
         "KeyError", "the earlier minute's error"},
    };
    // Every case, even the threshold error with no minutes, must leave the staging folder created,
    // because it is made before anything else is checked.
    for (const auto& c : cases) {
        fs::remove_all("/tmp/home");
        try {
            prepare(c.minutes, c.thresholds);
            ADD_FAILURE() << c.why << ": no error";
        } catch (const base::Error& e) {
            EXPECT_EQ(e.type_name(), c.type) << c.why << ": " << e.what();
        }
        EXPECT_TRUE(fs::is_directory(staging_)) << c.why << ": the folder comes first";
    }

    // What was staged before the error stays; nothing lands outside the folder.
    fs::remove_all("/tmp/home");
    // The second minute's path-like stem fails after the first minute was fully staged. No folder
    // named after that stem may appear above the staging folder.
    EXPECT_THROW(prepare(with_minute(minute("../../../ab05/x", 1, {{good, "front"}}))), base::ValueError);
    EXPECT_TRUE(fs::exists(staging_ + "/2024-05-01_10-00-00.fused.sei"));
    EXPECT_FALSE(fs::exists("/tmp/ab05"));
    EXPECT_FALSE(fs::exists("/tmp/home/ab05"));
    // A leading dot is taken as the mark of a leftover temp file.
    for (const auto& e : fs::directory_iterator(staging_))
        EXPECT_NE(e.path().filename().string().substr(0, 1), ".") << "a temp file left behind";

    // A staged file that cannot be put in place ends the call; the fused file never comes.
    for (unsigned readers : {0u, 4u}) {
        fs::remove_all("/tmp/home");
        // A non-empty directory where the front CSV belongs keeps the staged file from being put
        // in place, with or without readers ahead.
        fs::create_directories(staging_ + "/2024-05-01_10-00-00-front.sei/taken");
        EXPECT_THROW(footage::detail::prepare_upload_set(Json::array({eligible, eligible}), roots_, Json(staging_),
                                                           nullptr, readers),
                     base::OSError)
            << readers << " readers";
        EXPECT_FALSE(fs::exists(staging_ + "/2024-05-01_10-00-00.fused.sei")) << readers << " readers";
    }

    // The staging folder must be creatable, before the thresholds are looked at.
    fs::remove_all("/tmp/home");
    // A plain file where the staging folder belongs makes its creation fail with EEXIST, and this
    // error wins over the invalid thresholds.
    test_support::write_file("/tmp/home/.tavlin/upload_staging", "a file");
    try {
        prepare(Json::array(), Json::array({1}));
        ADD_FAILURE() << "no error";
    } catch (const base::OSError& e) {
        EXPECT_EQ(e.error_number(), EEXIST);
    }
}

}  // namespace
