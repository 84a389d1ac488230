// Writes small seed inputs for the fuzz targets: fuzz_seeds <dir> creates <dir>/<target>/.
#include <filesystem>
#include <iostream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <dir>\n";
        return 2;
    }
    write_sei_seeds(fs::path(argv[1]) / "sei_fuzz");
    return 0;
}
