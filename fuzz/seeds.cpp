// Writes small seed inputs for the fuzz targets: fuzz_seeds <dir> creates <dir>/<target>/.
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/dashcam.pb.h"
#include "support/mp4_writer.h"

namespace mp4 = support::mp4;
namespace fs = std::filesystem;

namespace {

std::string frames(int count) {
    std::string units;
    for (int i = 0; i < count; ++i) {
        SeiMetadata m;
        m.set_version(1);
        m.set_gear_state(SeiMetadata::GEAR_DRIVE);
        m.set_frame_seq_no(static_cast<std::uint64_t>(100 + i));
        m.set_vehicle_speed_mps(13.4f);
        m.set_latitude_deg(37.5 + i * 1e-5);
        m.set_longitude_deg(-122.25);
        m.set_linear_acceleration_mps2_x(1e-7);
        units += mp4::nal(mp4::sei_unit(m.SerializeAsString()));
        units += mp4::nal(mp4::slice_unit(40));
    }
    return units;
}

void write_sei_seeds(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string units = frames(3);
    const std::string car = mp4::car_layout(units);
    const std::pair<const char*, std::string> seeds[] = {
        {"car", car},
        {"index_first", mp4::index_first_layout(units)},
        {"mdat64", mp4::ftyp() + mp4::box64("mdat", units) + mp4::moov()},
        {"mdat_to_end", mp4::ftyp() + mp4::moov() + mp4::box_claiming("mdat", 0, units)},
        {"cut", car.substr(0, car.size() / 2)},
        {"tiny_units", mp4::index_first_layout(mp4::nal("") + mp4::nal("\x06") + units)},
    };
    for (const auto& [name, bytes] : seeds) mp4::write_file((dir / name).string(), bytes);
}

// Per-camera CSV text as the clip writer lays it out; `points` picks the coordinates, so
// two cameras that pass the same points line up in fusion.
std::string camera_csv(int first_seq, const std::vector<int>& points) {
    std::string csv =
        "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,"
        "steering_wheel_angle,blinker_on_left,blinker_on_right,brake_applied,autopilot_state,"
        "latitude_deg,longitude_deg,heading_deg,linear_acceleration_mps2_x,"
        "linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";
    int seq = first_seq;
    for (int p : points) {
        csv += "1,GEAR_DRIVE," + std::to_string(seq++) + ",13.40,0.1000000014901161,0,false,false,false,NONE,";
        csv += p < 0 ? std::string(",") : "37.5" + std::to_string(p) + ",-122.2" + std::to_string(p);
        csv += ",100,1e-07,0,0\r\n";
    }
    return csv;
}

// Layout the fusion target reads: camera count - 1, one label byte per camera (high bit
// clear: the file brings its own header), then the files split by FF FE.
void write_fusion_seeds(const fs::path& dir) {
    fs::create_directories(dir);
    // Back starts a frame early, misses some of front's points and has one of its own in
    // between and at the end, so the seed reaches leading, matched, dropped and trailing rows.
    const std::string front = camera_csv(100, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string back = camera_csv(500, {0, 1, 2, 9, 4, 5, 8, 10});
    const std::string left = camera_csv(900, {-1, 2, 3, 8});
    const std::pair<const char*, std::string> seeds[] = {
        {"front_back", std::string{1, 0, 1} + front + "\xff\xfe" + back},
        {"three_cameras", std::string{2, 1, 2, 0} + back + "\xff\xfe" + left + "\xff\xfe" + front},
    };
    for (const auto& [name, bytes] : seeds) mp4::write_file((dir / name).string(), bytes);
}

}  // namespace

void write_text_seeds(const fs::path& dir, std::initializer_list<std::pair<const char*, std::string>> seeds) {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : seeds) mp4::write_file((dir / name).string(), bytes);
}

// A page argument, a record file with repeated keys in a big object, and the escapes and
// number forms the reader treats specially.
void write_json_seeds(const fs::path& dir) {
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += (i ? ", \"k" : "\"k") + std::to_string(i % 23) + "\": " + std::to_string(i);
    big += "}";
    write_text_seeds(dir, {
        {"args", R"([{"drive": "/media/u/TESLADRIVE", "clips": ["a.mp4"], "limit": 5, "ratio": 0.25}])"},
        {"repeated_keys", big},
        {"escapes", R"({"name": "clip\udcff\u00e9\ud83d\ude00\n", "n": [-0, 1e400, -1E-400, 18446744073709551616]})"},
        {"nested", R"({"a": {"b": [[{}], [], null, true, false, "x"]}, "a": 1.5})"},
    });
}

// Selector byte, then before FF FE value FF FE after (see redact_fuzz.cpp).
void write_redact_seeds(const fs::path& dir) {
    const std::string sep = "\xff\xfe";
    write_text_seeds(dir, {
        {"url", "\x05" + std::string("2026-12-17T10:00:00  [oauth_bridge] myapp://cb?code=4/0Ab&state=x#id_token=e") +
                    sep + "4/0AbCd-ef" + sep + "{'refresh_token': 'r\\'1', \"otp\": \"123\"}"},
        {"map", "\x83" + std::string("{\"resetPassCode\": \"9\", 'xcode': 'k'}") + sep + "s3cr=t" + sep +
                    "Password=hunter2 \xe2\x80\xa8oid=\xff"},
    });
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <dir>\n";
        return 2;
    }
    write_sei_seeds(fs::path(argv[1]) / "sei_fuzz");
    write_fusion_seeds(fs::path(argv[1]) / "fusion_fuzz");
    write_json_seeds(fs::path(argv[1]) / "json_fuzz");
    write_redact_seeds(fs::path(argv[1]) / "redact_fuzz");
    return 0;
}
