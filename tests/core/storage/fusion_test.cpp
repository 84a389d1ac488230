/*
 * Tests fuse_sei_files, which reads per-camera telemetry CSV texts, picks one camera as the base,
 * aligns the other cameras' rows to base rows by exact latitude and longitude text, and writes one
 * CSV with three added columns (source, source_seq, matched) together with a SHA-256. The helpers
 * build camera files from small point numbers, so equal numbers mean matching coordinates, and
 * fused_rows parses the output back into rows read by column name. Most tests state which rows
 * lead, match, stay alone, trail or are dropped. The others pin error types and messages, the
 * input dialect and the exact output bytes.
 */
#include "core/storage/fusion.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace {

using core::storage::fusion::fuse_sei_files;
using core::storage::fusion::FusionInput;
using core::storage::fusion::FusionResult;

// Sixteen column names ending in CR LF; as a string it is 282 bytes, the offset the decode-error
// cases report for a fault right after it.
const std::string CAMERA_HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";
// The camera header plus source, source_seq and matched, 308 bytes; FusedRow takes its column
// names from here and fused_rows expects every output to start with it.
const std::string FUSED_HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z,source,source_seq,"
    "matched\r\n";

// A per-camera line as the CSV writer produces it; `speed` lets a test tell cameras apart.
std::string camera_line(std::string_view seq, std::string_view lat, std::string_view lon,
                        std::string_view speed = "1.00") {
    // Every field but seq, speed, lat and lon is fixed, so any difference between fused rows can
    // come only from those four.
    std::string line = "1,GEAR_DRIVE,";
    line += seq;
    line += ',';
    line += speed;
    line += ",0.25,-3.5,false,true,false,AUTOSTEER,";
    line += lat;
    line += ',';
    line += lon;
    line += ",90.5,0.01,0.02,9.81\r\n";
    return line;
}

// Point k of a drive: each camera that passes it carries exactly these coordinate texts.
std::string lat_of(int k) { return "37." + std::to_string(1000 + k); }
std::string lon_of(int k) { return "-122." + std::to_string(1000 + k); }

// A camera whose rows carry the points `points` (-1: no fix, empty coordinates) and frame
// numbers `first_seq`, `first_seq` + 1, ...
std::string camera_csv(const std::vector<int>& points, int first_seq = 100, std::string_view speed = "1.00") {
    // Row i gets frame number first_seq + i, rows without a fix included, so source_seq tells
    // which input row a fused row came from.
    std::string csv = CAMERA_HEADER;
    int seq = first_seq;
    for (int p : points) {
        csv += p < 0 ? camera_line(std::to_string(seq), "", "", speed)
                     : camera_line(std::to_string(seq), lat_of(p), lon_of(p), speed);
        ++seq;
    }
    return csv;
}

// The fused rows as column maps; the fixtures hold no field that needs quotes.
struct FusedRow {
    // One text per column, in FUSED_HEADER order, as split by fused_rows.
    std::vector<std::string> cells;
    const std::string& operator[](std::string_view column) const {
        // Built once: FUSED_HEADER without its final CR LF, split at every comma, so names[i] is
        // the name of cells[i].
        static const std::vector<std::string> names = [] {
            std::vector<std::string> n;
            std::string header = FUSED_HEADER.substr(0, FUSED_HEADER.size() - 2);
            std::size_t start = 0;
            for (std::size_t comma; (comma = header.find(',', start)) != std::string::npos; start = comma + 1) {
                n.push_back(header.substr(start, comma - start));
            }
            // The text after the last comma is the final name, matched.
            n.push_back(header.substr(start));
            return n;
        }();
        // An unknown column name throws out_of_range and a short row makes cells.at throw, so a
        // typo fails the test loudly instead of reading a wrong cell.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == column) return cells.at(i);
        }
        throw std::out_of_range(std::string(column));
    }
};

std::vector<FusedRow> fused_rows(const FusionResult& result) {
    const std::string& data = result.data;
    // rfind from position 0 can only find a match at 0, so this checks that the data starts with
    // the header.
    EXPECT_EQ(data.rfind(FUSED_HEADER, 0), 0u);
    std::vector<FusedRow> rows;
    std::size_t start = FUSED_HEADER.size();
    while (start < data.size()) {
        const std::size_t end = data.find("\r\n", start);
        // EXPECT does not stop the test, so the break below is what keeps a missing line end from
        // looping or reading past the data.
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        if (end == std::string::npos) break;
        FusedRow row;
        std::string line = data.substr(start, end - start);
        std::size_t field_start = 0;
        // A plain comma split, valid only because these rows hold no quoted field; tests with
        // quoted output compare the raw bytes instead.
        for (std::size_t comma; (comma = line.find(',', field_start)) != std::string::npos; field_start = comma + 1) {
            row.cells.push_back(line.substr(field_start, comma - field_start));
        }
        row.cells.push_back(line.substr(field_start));
        // Nineteen cells: the sixteen camera columns plus the three added ones.
        EXPECT_EQ(row.cells.size(), 19u) << line;
        rows.push_back(std::move(row));
        // Skip the two bytes of CR LF.
        start = end + 2;
    }
    return rows;
}

// The named column of every row, in row order, so whole columns compare at once.
std::vector<std::string> column(const std::vector<FusedRow>& rows, std::string_view name) {
    std::vector<std::string> values;
    for (const FusedRow& row : rows) values.push_back(row[name]);
    return values;
}

// For example numbers(0, 3) is "0", "1", "2"; the fused frame_seq_no counts from 0 whatever the
// inputs held.
std::vector<std::string> numbers(int from, int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back(std::to_string(from + i));
    return v;
}

using Strings = std::vector<std::string>;

TEST(FuseSeiFiles, EmptyListIsAValueError) {
    try {
        fuse_sei_files({});
        // FAIL returns from the test, so it is reached only when the call threw nothing.
        FAIL() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_EQ(e.type_name(), "ValueError");
        EXPECT_STREQ(e.what(), "sei_inputs is empty");
    }
}

TEST(FuseSeiFiles, InputsWithoutRowsGiveTheHeaderAlone) {
    // An empty text, a header alone, and blank lines alone all count as files without rows, and
    // mixing them still yields no row.
    const std::vector<std::vector<FusionInput>> cases = {
        {{"front", ""}},
        {{"front", CAMERA_HEADER}},
        {{"back", ""}, {"front", CAMERA_HEADER}, {"left", "\r\n\r\n"}},
    };
    for (const auto& inputs : cases) {
        const FusionResult result = fuse_sei_files(inputs);
        EXPECT_EQ(result.data, FUSED_HEADER);
        // Size and hash pin the exact output bytes.
        EXPECT_EQ(result.data.size(), 308u);
        EXPECT_EQ(result.sha256, "3aa73a6bcf8d6bcd46891e900e4fe81acceca6ea904a422807fbe7b6d3f602e8");
    }
}

TEST(FuseSeiFiles, AllDefaultsCameraFileGivesTheKnownBytes) {
    // A row of zero and default values: 16 fields, 59 bytes with CR LF, giving 341 with the
    // header.
    const std::string all_defaults = CAMERA_HEADER + "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0\r\n";
    ASSERT_EQ(all_defaults.size(), 341u);
    const FusionResult result = fuse_sei_files({{"front", all_defaults}});
    // The output renumbers frame_seq_no (0 here), keeps the input frame number as source_seq and
    // appends the label as source and matched: 308 + 57 + 14 + 2 = 381 bytes.
    EXPECT_EQ(result.data, FUSED_HEADER + "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0,front,0,front\r\n");
    EXPECT_EQ(result.data.size(), 381u);
    EXPECT_EQ(result.sha256, "fe3200a7c306f78c4c1f979235750fa26409c8b2dee23f85995d3db7112409f9");
}

TEST(FuseSeiFiles, SameInputsGiveSameBytesAndHash) {
    // Both cameras have three rows, so neither is longer and list order decides the base.
    const std::vector<FusionInput> inputs = {{"left", camera_csv({1, 2, 3})}, {"right", camera_csv({0, 2, 3})}};
    const FusionResult a = fuse_sei_files(inputs);
    const FusionResult b = fuse_sei_files(inputs);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.sha256, b.sha256);
    // Sixty-four characters, the length of a hex SHA-256 digest.
    EXPECT_EQ(a.sha256.size(), 64u);
    // Input order decides the base among equals, so it shows in the bytes and the hash.
    EXPECT_NE(a.sha256, fuse_sei_files({inputs[1], inputs[0]}).sha256);
}

// Front F0-F5 carries P1 P2 P3 P4 P6 P7, back B0-B5 carries P0 P1 P9 P2 P4 P5: B0 leads,
// B2 (between two matches) is dropped, B5 trails.
TEST(FuseSeiFiles, DriftingCamerasAlignByCoordinates) {
    // Front is the base. F0 (P1) matches B1 and F1 (P2) matches B3; F2 (P3) finds nothing, F3 (P4)
    // matches B4, F4 and F5 find nothing. B0 precedes the first match and is written first, B5
    // follows the last and is written last: 8 rows.
    const FusionResult result = fuse_sei_files({
        {"front", camera_csv({1, 2, 3, 4, 6, 7}, 100, "2.00")},
        {"back", camera_csv({0, 1, 9, 2, 4, 5}, 500, "3.00")},
    });
    const auto rows = fused_rows(result);
    ASSERT_EQ(rows.size(), 8u);
    // frame_seq_no is renumbered 0 to 7 over the fused rows, so only source_seq keeps the input
    // frame numbers (front from 100, back from 500).
    EXPECT_EQ(column(rows, "frame_seq_no"), numbers(0, 8));
    EXPECT_EQ(column(rows, "matched"),
              (Strings{"back", "front|back", "front|back", "front", "front|back", "front", "front", "back"}));
    EXPECT_EQ(column(rows, "source"), (Strings{"back", "front", "front", "front", "front", "front", "front", "back"}));
    EXPECT_EQ(column(rows, "source_seq"), (Strings{"500", "100", "101", "102", "103", "104", "105", "505"}));
    EXPECT_EQ(column(rows, "latitude_deg"),
              (Strings{lat_of(0), lat_of(1), lat_of(2), lat_of(3), lat_of(4), lat_of(6), lat_of(7), lat_of(5)}));
    // Every value of a row comes from its leading candidate when that one has them all.
    EXPECT_EQ(column(rows, "vehicle_speed_mps"),
              (Strings{"3.00", "2.00", "2.00", "2.00", "2.00", "2.00", "2.00", "3.00"}));
    // P9 was only on B2, so its absence shows the dropped row leaves no trace.
    EXPECT_EQ(result.data.find(lat_of(9)), std::string::npos);
}

TEST(FuseSeiFiles, SingleInputKeepsItsRowsAndTexts) {
    std::string csv = CAMERA_HEADER;
    // The largest 64-bit unsigned value, a negative zero, exponent forms, nan and inf; the test
    // expects each back as the same text, with no numeric re-formatting.
    csv += camera_line("18446744073709551615", "37.50000000000001", "-0", "0.10");
    csv += camera_line("7", "1e-07", "1e+16", "-0.00");
    csv += camera_line("3", "nan", "inf", "0.12");
    // A lone input is its own base, so every row is kept in input order, with its label in source
    // and matched.
    const auto rows = fused_rows(fuse_sei_files({{"left_repeater", csv}}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(column(rows, "frame_seq_no"), numbers(0, 3));
    EXPECT_EQ(column(rows, "source_seq"), (Strings{"18446744073709551615", "7", "3"}));
    EXPECT_EQ(column(rows, "source"), (Strings(3, "left_repeater")));
    EXPECT_EQ(column(rows, "matched"), (Strings(3, "left_repeater")));
    EXPECT_EQ(column(rows, "latitude_deg"), (Strings{"37.50000000000001", "1e-07", "nan"}));
    EXPECT_EQ(column(rows, "longitude_deg"), (Strings{"-0", "1e+16", "inf"}));
    EXPECT_EQ(column(rows, "vehicle_speed_mps"), (Strings{"0.10", "-0.00", "0.12"}));
    EXPECT_EQ(column(rows, "autopilot_state"), (Strings(3, "AUTOSTEER")));
}

// The base camera leads `matched` and gives `source` on every main row.
TEST(FuseSeiFiles, BaseCameraChoice) {
    struct Case {
        std::vector<std::pair<std::string, std::vector<int>>> cameras;
        std::string base;
    };
    // The cases show the rule: the input with the most rows is the base; among equals a label
    // exactly "front" wins (not "Front" or "front "), otherwise the earliest input.
    const std::vector<Case> cases = {
        {{{"back", {1, 2, 3}}, {"front", {1, 2, 3}}}, "front"},
        {{{"back", {1, 2, 3}}, {"front", {1, 2}}}, "back"},
        {{{"left", {1, 2, 3}}, {"right", {1, 2, 3}}}, "left"},
        {{{"back", {1, 2, 3}}, {"Front", {1, 2, 3}}}, "back"},
        {{{"front ", {1, 2, 3}}, {"right", {1, 2, 3}}, {"front", {1, 2, 3}}}, "front"},
        {{{"back", {1, 2}}, {"left", {1, 2, 3}}, {"front", {1, 2, 3}}}, "front"},
    };
    for (const Case& c : cases) {
        std::vector<FusionInput> inputs;
        for (const auto& [label, points] : c.cameras) inputs.push_back({label, camera_csv(points)});
        const auto rows = fused_rows(fuse_sei_files(inputs));
        ASSERT_EQ(rows.size(), 3u) << c.base;
        for (const FusedRow& row : rows) {
            EXPECT_EQ(row["source"], c.base);
            // find returns npos for a single label and substr up to npos takes the whole text, so
            // both forms yield the first label.
            EXPECT_EQ(row["matched"].substr(0, row["matched"].find('|')), c.base);
        }
    }
}

TEST(FuseSeiFiles, BaseRowWithoutCoordinatesStaysAloneAndKeepsTheSearchPosition) {
    // Base: P1, (no lat), P2. The row without a fix must not push the search past B1.
    std::string front = CAMERA_HEADER + camera_line("0", lat_of(1), lon_of(1)) +
                        camera_line("1", "", lon_of(2)) + camera_line("2", lat_of(2), lon_of(2));
    // The middle front row has an empty latitude but P2's longitude; one empty coordinate is
    // enough to leave it unmatched.
    const auto rows = fused_rows(fuse_sei_files({{"front", front}, {"back", camera_csv({1, 2})}}));
    ASSERT_EQ(rows.size(), 3u);
    // Had the middle row taken back's P2 row, the last front row would have been alone.
    EXPECT_EQ(column(rows, "matched"), (Strings{"front|back", "front", "front|back"}));
    // The lone row keeps its empty latitude, since no other camera's row joins it.
    EXPECT_EQ(column(rows, "latitude_deg"), (Strings{lat_of(1), "", lat_of(2)}));
}

TEST(FuseSeiFiles, CoordinatesMatchAsExactTexts) {
    // Front row 0 finds no back row with the same texts; front row 1 ("0", "0") matches back row
    // 1, so back row 0 lies before the first match and leads.
    const std::string front = CAMERA_HEADER + camera_line("0", "37.5", "-122.25") + camera_line("1", "0", "0");
    const std::string back = CAMERA_HEADER + camera_line("0", "37.50", "-122.25") + camera_line("1", "0", "0");
    const auto rows = fused_rows(fuse_sei_files({{"front", front}, {"back", back}}));
    // 37.5 and 37.50 are different texts, so back's first row leads unmatched.
    EXPECT_EQ(column(rows, "matched"), (Strings{"back", "front", "front|back"}));
}

TEST(FuseSeiFiles, SearchWindowHoldsSixtyRows) {
    // Gaps 58 and 59 must match, 60 and 61 must not: the window covers positions p through p + 59.
    for (const int gap : {58, 59, 60, 61}) {
        // Back: P0, then `gap` rows that match nothing, then P1. After P0 the search position
        // is 1, so P1 sits at p + gap. Front pads its end to stay the base.
        std::vector<int> back = {0};
        // Front has gap + 2 rows like back and wins the tie by its label; its filler points from
        // 3000 match nothing in back.
        std::vector<int> front = {0, 1};
        for (int i = 0; i < gap; ++i) {
            back.push_back(1000 + i);
            front.push_back(3000 + i);
        }
        back.push_back(1);
        // Back's speed differs only to mark its rows; the assertions read matched alone.
        const auto rows = fused_rows(fuse_sei_files({{"front", camera_csv(front, 0)},
                                                     {"back", camera_csv(back, 0, "9.00")}}));
        ASSERT_GE(rows.size(), 2u);
        // For example gap 59 puts P1 at p + 59, the last row inside the window; gap 60 puts it at
        // p + 60, one past it.
        const bool found = gap < 60;
        EXPECT_EQ(rows[0]["matched"], "front|back") << "gap " << gap;
        EXPECT_EQ(rows[1]["matched"], found ? "front|back" : "front") << "gap " << gap;
    }
}

TEST(FuseSeiFiles, NoRowOfTheOtherCameraServesTwoBaseRows) {
    // Three base rows at P5, the other camera has just two rows at P5.
    const auto rows = fused_rows(fuse_sei_files({{"front", camera_csv({5, 5, 5, 6})},
                                                 {"back", camera_csv({5, 5, 6}, 200)}}));
    // F0 and F1 take B0 and B1; F2 finds no unused P5 before B2 (P6), and F3 takes B2.
    EXPECT_EQ(column(rows, "matched"), (Strings{"front|back", "front|back", "front", "front|back"}));
    // The third P5 row may still find a later repeat inside its window.
    const auto later = fused_rows(fuse_sei_files({{"front", camera_csv({5, 5, 5, 8})},
                                                  {"back", camera_csv({5, 5, 7, 5}, 200)}}));
    // Here F2 skips B2 (P7) to take B3, so B2 lies between matches and is dropped, and F3 (P8)
    // stays alone.
    EXPECT_EQ(column(later, "matched"), (Strings{"front|back", "front|back", "front|back", "front"}));
    // All source_seq values are front's because front is the base and has a frame number on every
    // row.
    EXPECT_EQ(column(later, "source_seq"), (Strings{"100", "101", "102", "103"}));
}

TEST(FuseSeiFiles, UnmatchedCameraLeadsWholly) {
    // No coordinate matches, so all of back counts as leading rows and comes before every base
    // row.
    const auto rows = fused_rows(fuse_sei_files({{"front", camera_csv({1, 2, 3}, 0)},
                                                 {"back", camera_csv({7, 8}, 50)}}));
    EXPECT_EQ(column(rows, "matched"), (Strings{"back", "back", "front", "front", "front"}));
    EXPECT_EQ(column(rows, "source_seq"), (Strings{"50", "51", "0", "1", "2"}));
    // Renumbering runs over all five fused rows, leading ones first.
    EXPECT_EQ(column(rows, "frame_seq_no"), numbers(0, 5));
}

TEST(FuseSeiFiles, BoundaryRowsFollowTheLongestList) {
    // Front is the base (P10..P12). Leading rows: left P1 P2 (two), back P0 P1 P2 (three);
    // back is the longer list and leads although it comes later.
    const auto rows = fused_rows(fuse_sei_files({
        {"front", camera_csv({10, 11, 12, 13, 14, 15}, 0)},
        {"left", camera_csv({1, 2, 10, 11}, 100)},
        {"back", camera_csv({0, 1, 2, 10}, 200)},
    }));
    // Left's P1 and P2 match back's P1 and P2 and join those rows; at P10 all three cameras meet;
    // left's P11 joins front's P11; P12 to P15 are front alone.
    EXPECT_EQ(column(rows, "matched"), (Strings{"back", "back|left", "back|left", "front|left|back", "front|left",
                                                "front", "front", "front", "front"}));
    // Leading rows take source from back, base rows from front.
    EXPECT_EQ(column(rows, "source_seq"), (Strings{"200", "201", "202", "0", "1", "2", "3", "4", "5"}));

    // Equal lengths: the earlier list leads. Rows of the other list that match nothing of
    // the leading list are dropped, wherever they lie.
    const auto tie = fused_rows(fuse_sei_files({
        {"front", camera_csv({10, 11, 12, 13, 14}, 0)},
        {"left", camera_csv({30, 31, 32, 10, 11}, 100)},
        {"back", camera_csv({40, 31, 41, 10, 11}, 200)},
    }));
    // Left and back each have three rows before their P10. Back's P31 matches left's P31 and joins
    // it; P40 and P41 match nothing of left and are dropped, though one lies before that match and
    // one after.
    EXPECT_EQ(column(tie, "matched"), (Strings{"left", "left|back", "left", "front|left|back", "front|left|back",
                                               "front", "front", "front"}));
    EXPECT_EQ(column(tie, "source_seq"), (Strings{"100", "101", "102", "0", "1", "2", "3", "4"}));
    // Neither dropped point's latitude text reaches any row.
    for (const FusedRow& row : tie) {
        EXPECT_NE(row["latitude_deg"], lat_of(40));
        EXPECT_NE(row["latitude_deg"], lat_of(41));
    }
}

TEST(FuseSeiFiles, SourceComesFromTheFirstCandidateWithAFrameNumber) {
    // Front is the base; its first two rows lack a frame number, while back's first and third have
    // one.
    const std::string front = CAMERA_HEADER + camera_line("", lat_of(1), lon_of(1)) +
                              camera_line("", lat_of(2), lon_of(2)) + camera_line("12", lat_of(3), lon_of(3));
    const std::string back = CAMERA_HEADER + camera_line("77", lat_of(1), lon_of(1)) +
                             camera_line("", lat_of(2), lon_of(2)) + camera_line("79", lat_of(3), lon_of(3));
    const auto rows = fused_rows(fuse_sei_files({{"front", front}, {"back", back}}));
    // Row 0 takes source from back, the first candidate with a number; row 1 has none anywhere, so
    // source stays the base label with an empty source_seq; row 2 uses front's own 12.
    EXPECT_EQ(column(rows, "source"), (Strings{"back", "front", "front"}));
    EXPECT_EQ(column(rows, "source_seq"), (Strings{"77", "", "12"}));
    EXPECT_EQ(column(rows, "frame_seq_no"), numbers(0, 3));
}

TEST(FuseSeiFiles, EachColumnTakesTheFirstNonEmptyText) {
    // Hand-made files: columns in another order, some missing, extra ones ignored.
    const std::string front =
        "latitude_deg,longitude_deg,frame_seq_no,gear_state,extra\r\n"
        "1.5,2.5,10,,x\r\n";
    const std::string back =
        "heading_deg,gear_state,longitude_deg,latitude_deg,version\n"
        "180,GEAR_REVERSE,2.5,1.5,\n";
    const std::string left =
        "version,latitude_deg,longitude_deg,heading_deg\n"
        "3,1.5,2.5,0\n";
    // Front uses CR LF, back and left use LF; all three rows carry 1.5 and 2.5 and so match, and
    // front is the base by its label among equal row counts.
    const FusionResult result = fuse_sei_files({{"front", front}, {"back", back}, {"left", left}});
    // version: front lacks it, back's is empty, left gives 3. gear_state: front's is empty, back
    // gives GEAR_REVERSE. heading_deg: back's 180 comes before left's 0. source_seq 10 is front's
    // number; columns no input has stay empty.
    EXPECT_EQ(result.data, FUSED_HEADER + "3,GEAR_REVERSE,0,,,,,,,,1.5,2.5,180,,,,front,10,front|back|left\r\n");
}

// Reading follows the spreadsheet dialect as the scripting-language reader does it.
TEST(FuseSeiFiles, ReadsTheSpreadsheetDialect) {
    struct Case {
        const char* what;
        std::string csv;
        std::string rows;  // the fused rows of a lone "cam" input
    };
    // Rows that read frame_seq_no as 9 end with this; a row without a frame number ends with
    // ",cam,,cam" instead.
    const std::string tail = ",cam,9,cam\r\n";
    // Output fields holding a comma, quote or line break are quoted with inner quotes doubled. An
    // empty first line gives a header with no usable names, so both later lines become rows whose
    // fields are all ignored.
    const std::vector<Case> cases = {
        {"LF line ends and no final line end", "frame_seq_no,latitude_deg\n9,1\n9,2",
         ",,0,,,,,,,,1,,,,," + tail + ",,1,,,,,,,,2,,,,," + tail},
        {"empty lines are skipped", "frame_seq_no,version\r\n\r\n9,a\r\n\n\r\n9,b\r\n\r\n",
         "a,,0,,,,,,,,,,,,," + tail + "b,,1,,,,,,,,,,,,," + tail},
        {"a line of two quotes is a row", "version,frame_seq_no\n\"\"\n", ",,0,,,,,,,,,,,,,,cam,,cam\r\n"},
        {"quoted fields, doubled quotes, separators inside",
         "version,frame_seq_no,gear_state\n\"a,b\",\"9\",\"say \"\"hi\"\"\r\nbye\"\n",
         "\"a,b\",\"say \"\"hi\"\"\r\nbye\",0,,,,,,,,,,,,," + tail},
        {"a quoted header name", "\"frame_seq_no\",\"version\"\n9,v\n", "v,,0,,,,,,,,,,,,," + tail},
        {"the last of repeated names counts", "version,frame_seq_no,version\n1,9,2\n", "2,,0,,,,,,,,,,,,," + tail},
        {"a repeated name missing from a short row reads empty", "version,frame_seq_no,version\n1,9\n",
         ",,0,,,,,,,,,,,,," + tail},
        {"fields beyond the header are ignored", "frame_seq_no\n9,a,b,c\n", ",,0,,,,,,,,,,,,," + tail},
        {"a byte-order mark stays part of the first name", "\xEF\xBB\xBFversion,frame_seq_no\nv,9\n",
         ",,0,,,,,,,,,,,,," + tail},
        {"an empty first line is a header without names", "\nversion,frame_seq_no\nv,9\n",
         ",,0,,,,,,,,,,,,,,cam,,cam\r\n,,1,,,,,,,,,,,,,,cam,,cam\r\n"},
        {"a lone CR ends a line", "version,frame_seq_no\rv,9\rw,9", "v,,0,,,,,,,,,,,,," + tail + "w,,1,,,,,,,,,,,,," + tail},
        {"a quote inside an unquoted field is text", "version,frame_seq_no\na\"b,9\n", "\"a\"\"b\",,0,,,,,,,,,,,,," + tail},
        {"text after a closing quote joins the field", "version,frame_seq_no\n\"a\"b,9\n", "ab,,0,,,,,,,,,,,,," + tail},
        {"an unclosed quote runs to the end", "version,frame_seq_no\nv,\"9\nw,8", "v,,0,,,,,,,,,,,,,,cam,\"9\nw,8\",cam\r\n"},
        {"values are never trimmed", "version,frame_seq_no\n v ,9\n", " v ,,0,,,,,,,,,,,,," + tail},
        {"NUL is an ordinary character", std::string("version,frame_seq_no\na\0b,9\n", 27),
         std::string("a\0b,,0,,,,,,,,,,,,,", 19) + tail},
        {"multi-byte text passes unchanged", "version,frame_seq_no\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x97,9\n",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x97,,0,,,,,,,,,,,,," + tail},
    };
    // The NUL case builds both strings with explicit lengths (27 and 19 bytes) so that the literal
    // does not end at the NUL.
    for (const Case& c : cases) {
        EXPECT_EQ(fuse_sei_files({{"cam", c.csv}}).data, FUSED_HEADER + c.rows) << c.what;
    }
}

TEST(FuseSeiFiles, NonUtf8InputIsADecodeError) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    const std::string pre = CAMERA_HEADER;  // 282 bytes before the fault
    // Positions count bytes from the start of the faulty input, not across inputs, as the last
    // case at position 0 shows. A lead byte whose next byte is outside its allowed range reports
    // that byte alone; a valid prefix cut off by a comma or the end of data reports its whole
    // range.
    const std::vector<Case> cases = {
        {pre + "\xFF", "'utf-8' codec can't decode byte 0xff in position 282: invalid start byte"},
        {pre + "\xC0\x80", "'utf-8' codec can't decode byte 0xc0 in position 282: invalid start byte"},
        {pre + "\x80", "'utf-8' codec can't decode byte 0x80 in position 282: invalid start byte"},
        {pre + "\xE0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 282: invalid continuation byte"},
        {pre + "\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 282: invalid continuation byte"},
        {pre + "\xF0\x9F\x9A,", "'utf-8' codec can't decode bytes in position 282-284: invalid continuation byte"},
        {pre + "\xF4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 282: invalid continuation byte"},
        {pre + "\xE2\x82", "'utf-8' codec can't decode bytes in position 282-283: unexpected end of data"},
        {"\xC3", "'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data"},
    };
    for (const Case& c : cases) {
        try {
            // The valid first input shows that every input is read before any fusion.
            fuse_sei_files({{"front", camera_csv({1})}, {"back", c.bytes}});
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining cases.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const base::ValueError& e) {
            // The error is a base::ValueError whose type_name tells the kind of decode failure.
            EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(FuseSeiFiles, LabelsAreQuotedWhenTheyNeedIt) {
    // All three rows share the coordinates 5,5 and match; front is the base by its label, each
    // input having one row.
    const FusionResult result = fuse_sei_files({
        {"front", "frame_seq_no,latitude_deg,longitude_deg\r\n1,5,5\r\n"},
        {"a,b", "frame_seq_no,latitude_deg,longitude_deg\r\n2,5,5\r\n"},
        {"say \"x\"", "frame_seq_no,latitude_deg,longitude_deg\r\n3,5,5\r\n"},
    });
    // matched joins the labels with '|', and the whole field is then quoted because it holds a
    // comma and quotes, each inner quote doubled.
    EXPECT_EQ(result.data, FUSED_HEADER + ",,0,,,,,,,,5,5,,,,,front,1,\"front|a,b|say \"\"x\"\"\"\r\n");

    const FusionResult lead = fuse_sei_files({{"a,b", "frame_seq_no\r\n1\r\n"}});
    // A lone label that needs quotes is quoted in source and matched alike.
    EXPECT_EQ(lead.data, FUSED_HEADER + ",,0,,,,,,,,,,,,,,\"a,b\",1,\"a,b\"\r\n");
}

TEST(FuseSeiFiles, LabelThatIsNotUtf8CannotBeEncoded) {
    try {
        // A label holding a byte that is not UTF-8 fails when written, as UnicodeEncodeError.
        fuse_sei_files({{"front\xFF", "frame_seq_no\r\n1\r\n"}});
        FAIL() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_EQ(e.type_name(), "UnicodeEncodeError");
    }
    // A label that never reaches the output does no harm.
    EXPECT_EQ(fuse_sei_files({{"front", "frame_seq_no\r\n1\r\n"}, {"\xFF", ""}}).data,
              FUSED_HEADER + ",,0,,,,,,,,,,,,,,front,1,front\r\n");
}

TEST(FuseSeiFiles, LongMinuteStaysAligned) {
    // A full minute at 36 frames per second; back starts 3 frames late and drops every
    // 100th frame, and both cameras stand still (repeating coordinates) for a while.
    std::vector<int> front_points;
    // Points 0 to 499, then P500 for indices 500 to 699 (the standstill), then the index itself up
    // to 2159.
    for (int i = 0; i < 2160; ++i) front_points.push_back(i < 500 ? i : (i < 700 ? 500 : i));
    std::vector<int> back_points;
    // Back starts at index 3 and skips indices 100, 200, ..., 2100: 2157 - 21 = 2136 rows.
    for (std::size_t i = 3; i < front_points.size(); ++i) {
        if (i % 100 != 0) back_points.push_back(front_points[i]);
    }
    // Front has more rows, so it is the base although back comes first in the list.
    const auto rows = fused_rows(fuse_sei_files({{"back", camera_csv(back_points)}, {"front", camera_csv(front_points)}}));
    // The missing frames leave their front rows unmatched; nothing leads or trails.
    ASSERT_EQ(rows.size(), 2160u);
    std::size_t alone = 0;
    for (const FusedRow& row : rows) alone += row["matched"] == "front" ? 1 : 0;
    // Three front rows before back starts, plus one for each of the 21 skipped indices.
    EXPECT_EQ(alone, 3u + 21u);
    // The last of the 2160 renumbered rows.
    EXPECT_EQ(rows.back()["frame_seq_no"], "2159");
}

}  // namespace
