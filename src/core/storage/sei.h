#pragma once
// Per-frame vehicle metadata of dashcam clips: extraction from the clip's SEI units, the
// per-camera CSV, speed samples, trip points and the day GPS logs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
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
// ascending day order. Throws base::OSError on any file failure (logs of earlier days stay)
// and base::ValueError for a time outside the local calendar.
std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points,
                                            const std::string& out_dir);

namespace detail {

// Where a clip's bytes come from. Positional reads only: no shared file offset, and no
// mmap, since a pulled drive turns a mapped page into SIGBUS.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes at offset; fewer only at the end of the file. Throws base::OSError.
    virtual std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) = 0;
};

// The clip as the box and unit walks see it: a position that reads advance and skips move,
// reads that come back short only at the end of the file. Small reads are served from a
// small window, so walking headers costs about one system call per frame, and a skipped
// video unit is never read.
class ClipStream {
public:
    explicit ClipStream(ByteSource& source);
    std::uint64_t size() const { return size_; }
    std::uint64_t tell() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }
    // Moving past the end is allowed; the next read then comes back empty.
    void skip(std::uint64_t n);
    // Up to n bytes into out (n at most the window size).
    std::size_t read(char* out, std::size_t n);
    // Exactly n more bytes appended to out, or false when the file ends first. Nothing is
    // reserved for bytes the file does not hold.
    bool read_exact(std::string& out, std::uint64_t n);

private:
    static constexpr std::size_t WINDOW = 1024;
    ByteSource& source_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::uint64_t window_start_ = 0;
    std::size_t window_len_ = 0;
    char window_[WINDOW];
};

// The clip file, opened without following links and checked to be a regular file.
class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path);  // throws base::OSError
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) override;

private:
    base::UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// Whether the top-level box chain reaches a `moov` box.
bool has_moov(ClipStream& fp);

// The first top-level `mdat`: where its body starts and how many bytes the box says follow
// (negative for a size smaller than its header). No size means the box runs to the end of
// the file. Throws base::RuntimeError "mdat atom not found", "truncated extended atom size"
// or "invalid MP4 atom size".
struct MdatSpan {
    std::uint64_t offset = 0;
    std::optional<std::int64_t> size;
};
MdatSpan find_mdat(ClipStream& fp);

// The SEI units of payload type 5 in the mdat body, one at a time, each the whole unit
// without its length prefix. A short read ends the walk quietly.
class NalUnits {
public:
    NalUnits(ClipStream& fp, std::uint64_t offset, std::optional<std::int64_t> size);
    // The next unit, valid until the next call; nothing when the walk has ended.
    std::optional<std::string_view> next();

private:
    ClipStream& fp_;
    std::optional<std::int64_t> size_;
    std::int64_t consumed_ = 0;
    bool done_ = false;
    std::string unit_;
};

// The message bytes that one SEI unit carries after the 0x42 run and the 0x69 marker.
std::optional<std::string> extract_proto_payload(std::string_view nal);
std::string strip_emulation_prevention_bytes(std::string_view data);

// extract_sei_messages on an already open clip: the same answers, a read failure included.
std::vector<SeiMetadata> extract_from(ByteSource& source);

// The CSV text of one field of one message.
std::string format_field_value(const google::protobuf::FieldDescriptor& field,
                               const google::protobuf::Message& message);

}  // namespace detail
}  // namespace core::storage::sei
