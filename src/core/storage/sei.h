#pragma once
// Per-frame vehicle metadata of dashcam clips: extraction from the clip's SEI units, the
// per-camera CSV, speed samples, trip points and the day GPS logs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/dashcam.pb.h"

namespace core::storage::sei {

// The car writes one message per video frame and the program takes its rate as exactly 36
// per second: message i of a clip belongs to i / 36 seconds after the clip's start.
inline constexpr int SEI_FPS = 36;
inline constexpr int NAL_ID_SEI = 6;
inline constexpr int NAL_SEI_ID_USER_DATA_UNREGISTERED = 5;

// Every message of the clip in file order; an empty list for any unusable clip (cut short,
// malformed, unreadable, or without metadata).
std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path);

struct ExtractedClip {
    std::vector<SeiMetadata> messages;  // exactly what extract_sei_messages gives for the same file
    std::optional<std::string> sha256;  // lower-case hex SHA-256 of every byte of the file; none when a read failed
};

// One sequential pass over an already open clip (the caller keeps owning the descriptor):
// extraction and SHA-256 share each read, so the clip is read from the drive once. A read
// failure gives no messages and no hash; a clip without metadata still gets its hash.
ExtractedClip extract_and_hash(int fd);

// Creates or replaces csv_path with the header of the schema's field names and one line per
// message (CR LF line ends). Throws the fitting base::OSError when the file cannot be
// created, written or closed; lines written before the failure stay.
void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path);

// Up to three speeds in km/h (first, middle and last message), each rounded to 2 decimals.
std::vector<double> speed_samples_kmh(const std::vector<SeiMetadata>& messages);

// One GPS sample as the day GPS log carries it, columns in this order.
struct TripPoint {
    std::int64_t sys_time = 0;  // milliseconds since the epoch
    std::int64_t time = 0;      // the same
    double lat = 0.0;
    double lon = 0.0;
    std::int64_t alt = 0;
    double speed = 0.0;  // metres per second, rounded to 2 decimals
    std::int64_t climb = 0;
    std::int64_t hor_error = 0;
    std::int64_t ver_error = 0;

    bool operator==(const TripPoint&) const = default;
};

// A clip's start time in seconds since the epoch (may have a fraction) and its messages.
using ClipMessages = std::pair<double, std::vector<SeiMetadata>>;

// One point per second of video that has a position fix, stably sorted by time. Throws
// base::ValueError for a start time that gives no representable millisecond time.
std::vector<TripPoint> sample_trip_points(const std::vector<ClipMessages>& clips);

// Writes one log per local calendar day into the existing folder out_dir, named
// "YYYY-MM-DD-<first 8 hex digits of the SHA-256 of its text>.log", and returns the paths in
// ascending day order. Each log is handed to `written` (when given) as soon as it is closed,
// before the next day's is written. Throws base::OSError on any file failure (logs of
// earlier days stay), base::ValueError for a time outside the local calendar, and whatever
// `written` throws.
std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points, const std::string& out_dir,
                                            const std::function<void(const std::string& path)>& written = {});

}  // namespace core::storage::sei
