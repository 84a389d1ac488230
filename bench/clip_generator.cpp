/*
 * Writes a synthetic clip frame by frame: each frame gets a metadata message whose values drift
 * with the frame index, added as an SEI unit, then one slice unit. Every 36th slice is the large
 * one. The writer streams units to the path, and finish gives the byte count.
 */
#include "clip_generator.h"

#include "core/storage/dashcam.pb.h"
#include "support/mp4_writer.h"

namespace bench {

std::uint64_t write_realistic_clip(const std::string& path, const ClipShape& shape) {
    support::mp4::ClipStreamWriter clip(path);
    // Slices of a GOP of one second: an IDR frame about three times a predicted frame's
    // size, keeping the mean at mean_slice_bytes.
    const std::size_t p_size = shape.mean_slice_bytes * 36 / 38;
    // With the default 18400, integer division gives 17431 here and 52293 for the large slice.
    // Thirty-five small slices plus one large make 38 small sizes over 36 frames.
    const std::size_t idr_size = p_size * 3;
    const std::string idr = support::mp4::slice_unit(idr_size, 0x65);
    const std::string predicted = support::mp4::slice_unit(p_size, 0x41);
    for (int i = 0; i < shape.frames; ++i) {
        SeiMetadata m;
        m.set_version(1);
        m.set_gear_state(SeiMetadata::GEAR_DRIVE);
        m.set_frame_seq_no(static_cast<std::uint64_t>(123456 + i));
        m.set_vehicle_speed_mps(13.4f + 0.01f * static_cast<float>(i % 100));
        m.set_accelerator_pedal_position(0.1f + 0.001f * static_cast<float>(i % 50));
        m.set_steering_wheel_angle(-2.5f + 0.01f * static_cast<float>(i % 30));
        // True for 19 frames of every 200, indices 181 to 199.
        m.set_brake_applied(i % 200 > 180);
        m.set_autopilot_state(SeiMetadata::TACC);
        m.set_latitude_deg(37.4 + 1e-6 * i);
        m.set_longitude_deg(-122.1 - 1e-6 * i);
        m.set_heading_deg(87.25 + 0.001 * i);
        m.set_linear_acceleration_mps2_x(0.0125 * (i % 7));
        m.set_linear_acceleration_mps2_y(-0.031 * (i % 5));
        m.set_linear_acceleration_mps2_z(9.81);
        clip.add_unit(support::mp4::sei_unit(m.SerializeAsString()));
        // Frames 0, 36, 72 and so on take the large slice, so each second-long group starts with
        // one.
        clip.add_unit(i % 36 == 0 ? idr : predicted);
    }
    return clip.finish();
}

}  // namespace bench
