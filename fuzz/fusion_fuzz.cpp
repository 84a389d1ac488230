// Per-camera CSVs come back from the staging folder, where anything may have replaced
// them: any bytes must give the fused file or a decoding error, never a crash or a hang.
//
// Input layout: one byte holding the number of cameras (1-4, low two bits), one byte per
// camera choosing its label (low three bits) and whether its file starts with the standard
// header (high bit), then the cameras' bytes separated by FF FE, which never occurs in
// UTF-8 text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/unicode.h"
#include "core/storage/fusion.h"

namespace {

namespace fusion = core::storage::fusion;

constexpr std::string_view LABELS[8] = {"front", "back", "left_repeater", "Front", "a,b", "say \"x\"", "", "\xff"};

constexpr std::string_view CAMERA_HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";

constexpr std::string_view SEPARATOR = "\xff\xfe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t count = (data[0] & 3u) + 1;
    if (size < 1 + count) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    std::vector<fusion::FusionInput> inputs;
    bool labels_valid = true;
    bool data_valid = true;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t choice = data[1 + i];
        fusion::FusionInput input;
        input.camera = LABELS[choice & 7u];
        labels_valid = labels_valid && base::unicode::is_valid_utf8(input.camera);
        if (choice & 0x80u) input.sei_data = CAMERA_HEADER;
        const std::size_t cut = i + 1 < count ? rest.find(SEPARATOR) : std::string_view::npos;
        input.sei_data += rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + SEPARATOR.size());
        data_valid = data_valid && base::unicode::is_valid_utf8(input.sei_data);
        inputs.push_back(std::move(input));
    }

    try {
        const fusion::FusionResult result = fusion::fuse_sei_files(inputs);
        if (!data_valid) std::abort();  // undecodable bytes must never be fused
        if (result.data.rfind("version,gear_state,frame_seq_no,", 0) != 0) std::abort();
        if (result.data.size() < 2 || result.data.compare(result.data.size() - 2, 2, "\r\n") != 0) std::abort();
        if (result.sha256 != base::hash::sha256_hex(result.data)) std::abort();
    } catch (const base::Error& e) {
        // Only the two encoding failures are expected, and only when their cause is there.
        if (e.type_name() == "UnicodeDecodeError") {
            if (data_valid) std::abort();
        } else if (e.type_name() == "UnicodeEncodeError") {
            if (labels_valid || !data_valid) std::abort();
        } else {
            std::abort();
        }
    }
    return 0;
}
