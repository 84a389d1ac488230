#include "core/storage/sei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <new>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/numbers.h"

namespace core::storage::sei {

namespace detail {

// ---------------------------------------------------------------------------------------
// Reading the clip

FileSource::FileSource(const std::string& path)
    // The clip sits on a removable drive that anyone may have written: never follow a
    // link, never block on a FIFO, and accept nothing but a regular file.
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
    if (!fd_) base::OSError::raise_errno(errno);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) base::OSError::raise_errno(errno);
    if (!S_ISREG(st.st_mode)) base::OSError::raise_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileSource::read_at(std::uint64_t offset, char* buf, std::size_t n) {
    std::size_t got = 0;
    constexpr auto max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    while (got < n) {
        if (offset > max_off - got) break;  // no byte of a real file lies out there
        std::size_t chunk = std::min<std::size_t>(n - got, std::size_t{1} << 20);
        ssize_t r = ::pread(fd_.get(), buf + got, chunk, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            base::OSError::raise_errno(errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

ClipStream::ClipStream(ByteSource& source) : source_(source), size_(source.size()) {}

void ClipStream::skip(std::uint64_t n) {
    pos_ = n > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + n;
}

std::size_t ClipStream::read(char* out, std::size_t n) {
    if (n > WINDOW) n = WINDOW;
    bool in_window = pos_ >= window_start_ && pos_ - window_start_ <= window_len_ &&
                     window_len_ - (pos_ - window_start_) >= n;
    if (!in_window) {
        window_start_ = pos_;
        window_len_ = pos_ < size_ ? source_.read_at(pos_, window_, WINDOW) : 0;
    }
    std::size_t offset = static_cast<std::size_t>(pos_ - window_start_);
    std::size_t got = std::min(n, window_len_ - offset);
    std::memcpy(out, window_ + offset, got);
    pos_ += got;
    return got;
}

bool ClipStream::read_exact(std::string& out, std::uint64_t n) {
    // A length field may announce far more than the file holds: compare before reserving.
    if (pos_ > size_ || n > size_ - pos_) return false;
    const std::size_t start = out.size();
    const auto want = static_cast<std::size_t>(n);
    out.resize(start + want);
    char* dest = out.data() + start;
    std::size_t got = 0;
    if (pos_ >= window_start_ && pos_ - window_start_ < window_len_) {
        std::size_t offset = static_cast<std::size_t>(pos_ - window_start_);
        got = std::min(want, window_len_ - offset);
        std::memcpy(dest, window_ + offset, got);
    }
    if (got < want) got += source_.read_at(pos_ + got, dest + got, want - got);
    pos_ += got;
    if (got < want) {
        out.resize(start + got);  // the file shrank under us
        return false;
    }
    return true;
}

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

bool read_full(ClipStream& fp, unsigned char* out, std::size_t n) {
    return fp.read(reinterpret_cast<char*>(out), n) == n;
}

}  // namespace

bool has_moov(ClipStream& fp) {
    const std::uint64_t file_size = fp.size();
    std::uint64_t pos = 0;
    while (file_size >= 8 && pos <= file_size - 8) {
        unsigned char header[8];
        fp.seek(pos);
        if (!read_full(fp, header, 8)) return false;
        // A complete moov header counts, even when the box itself is cut short.
        if (std::memcmp(header + 4, "moov", 4) == 0) return true;
        std::uint64_t size = be32(header);
        if (size == 1) {
            if (file_size - pos - 8 < 8) return false;
            unsigned char wide[8];
            if (!read_full(fp, wide, 8)) return false;
            size = be64(wide);
        }
        if (size < 8 || size > file_size - pos) return false;
        pos += size;
    }
    return false;
}

MdatSpan find_mdat(ClipStream& fp) {
    fp.seek(0);
    while (true) {
        unsigned char header[8];
        if (!read_full(fp, header, 8)) throw base::RuntimeError("mdat atom not found");
        std::uint64_t size = be32(header);
        std::uint64_t header_size = 8;
        if (size == 1) {
            unsigned char wide[8];
            if (!read_full(fp, wide, 8)) throw base::RuntimeError("truncated extended atom size");
            size = be64(wide);
            header_size = 16;
        }
        if (std::memcmp(header + 4, "mdat", 4) == 0) {
            MdatSpan span{fp.tell(), std::nullopt};
            if (size == header_size) {
                // An empty mdat holds no units; taken as "to the end of the file" it would
                // walk the index boxes that follow as if they were video.
                span.size = 0;
            } else if (size != 0) {
                std::uint64_t body = size - header_size;  // wraps when size < header
                span.size = size < header_size
                                ? -static_cast<std::int64_t>(header_size - size)
                                : static_cast<std::int64_t>(std::min<std::uint64_t>(body, INT64_MAX));
            }
            return span;
        }
        if (size < header_size) throw base::RuntimeError("invalid MP4 atom size");
        fp.skip(size - header_size);
    }
}

NalUnits::NalUnits(ClipStream& fp, std::uint64_t offset, std::optional<std::int64_t> size)
    : fp_(fp), size_(size) {
    fp_.seek(offset);
}

std::optional<std::string_view> NalUnits::next() {
    while (!done_ && (!size_ || consumed_ < *size_)) {
        unsigned char prefix[4];
        if (!read_full(fp_, prefix, 4)) break;
        const std::uint64_t length = be32(prefix);
        consumed_ += 4 + static_cast<std::int64_t>(length);
        if (length < 2) {
            fp_.skip(length);
            continue;
        }
        unsigned char head[2];
        if (!read_full(fp_, head, 2)) break;
        if ((head[0] & 0x1F) != NAL_ID_SEI || head[1] != NAL_SEI_ID_USER_DATA_UNREGISTERED) {
            fp_.skip(length - 2);
            continue;
        }
        unit_.assign({static_cast<char>(head[0]), static_cast<char>(head[1])});
        if (!fp_.read_exact(unit_, length - 2)) break;
        return std::string_view(unit_);
    }
    done_ = true;
    return std::nullopt;
}

std::optional<std::string> extract_proto_payload(std::string_view nal) {
    if (nal.size() < 2) return std::nullopt;
    // Byte 2, the payload size, is skipped unread: the car's payloads are short enough to
    // code it in one byte.
    for (std::size_t i = 3; i + 1 < nal.size(); ++i) {
        auto b = static_cast<unsigned char>(nal[i]);
        if (b == 0x42) continue;
        if (b == 0x69) return strip_emulation_prevention_bytes(nal.substr(i + 1, nal.size() - 1 - (i + 1)));
        return std::nullopt;
    }
    return std::nullopt;
}

std::string strip_emulation_prevention_bytes(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    int zeros = 0;
    for (char c : data) {
        auto b = static_cast<unsigned char>(c);
        if (b == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        out.push_back(c);
        zeros = b == 0x00 ? zeros + 1 : 0;
    }
    return out;
}

namespace {

std::vector<SeiMetadata> walk_clip(ByteSource& source) {
    ClipStream fp(source);
    if (!has_moov(fp)) return {};
    const MdatSpan mdat = find_mdat(fp);
    std::vector<SeiMetadata> messages;
    NalUnits units(fp, mdat.offset, mdat.size);
    while (auto unit = units.next()) {
        std::optional<std::string> payload = extract_proto_payload(*unit);
        if (!payload || payload->empty()) continue;
        if (payload->size() > static_cast<std::size_t>(INT_MAX)) continue;
        SeiMetadata& message = messages.emplace_back();
        if (!message.ParseFromArray(payload->data(), static_cast<int>(payload->size()))) {
            messages.pop_back();
            continue;
        }
        // Fields beyond the schema's are ignored by every user; holding them would only let
        // a hostile clip grow the list.
        if (!message.GetReflection()->GetUnknownFields(message).empty()) message.DiscardUnknownFields();
    }
    return messages;
}

}  // namespace

std::vector<SeiMetadata> extract_from(ByteSource& source) {
    // Every unusable clip answers with the empty list, and a failure part-way drops what was
    // decoded: a half-read clip must not pass for a complete one.
    try {
        return walk_clip(source);
    } catch (const base::OSError&) {
        return {};
    } catch (const base::RuntimeError&) {
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace detail

std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path) {
    try {
        detail::FileSource source(vid_path);
        return detail::extract_from(source);
    } catch (const base::OSError&) {
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------
// Writing text files

namespace {

// Text written through a buffer, with every failure (open, write, close) raised: a full
// disk must not leave a short file that passes for a complete one.
class OutFile {
public:
    explicit OutFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (!fd_) base::OSError::raise_errno(errno);
        buffer_.reserve(CAPACITY);
    }

    void write(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= CAPACITY) flush();
    }

    void close() {
        flush();
        if (int err = fd_.close(); err != 0) base::OSError::raise_errno(err);
    }

private:
    static constexpr std::size_t CAPACITY = 64 * 1024;

    void flush() {
        base::files::write_all(fd_.get(), buffer_);
        buffer_.clear();
    }

    base::UniqueFd fd_;
    std::string buffer_;
};

// The spreadsheet dialect: quotes only around a field that needs them.
void append_csv_field(std::string& line, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        line.append(field);
        return;
    }
    line.push_back('"');
    for (char c : field) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    line.push_back('"');
}

// NaN prints without a sign in every number rule; a NaN from the wire may carry one.
std::string float_text(const google::protobuf::FieldDescriptor& field, double value) {
    if (std::isnan(value)) return "nan";
    if (field.name() == "vehicle_speed_mps") return base::numbers::fixed(value, 2);
    return base::numbers::g16(value);
}

std::string enum_text(const google::protobuf::FieldDescriptor& field, int number) {
    if (const auto* value = field.enum_type()->FindValueByNumber(number)) return value->name();
    return base::numbers::integer(static_cast<std::int64_t>(number));
}

std::string format_scalar(const google::protobuf::FieldDescriptor& field,
                          const google::protobuf::Message& m, int index) {
    using FD = google::protobuf::FieldDescriptor;
    const auto* r = m.GetReflection();
    const bool rep = field.is_repeated();
    switch (field.cpp_type()) {
    case FD::CPPTYPE_BOOL:
        return (rep ? r->GetRepeatedBool(m, &field, index) : r->GetBool(m, &field)) ? "true" : "false";
    case FD::CPPTYPE_FLOAT:
        return float_text(field, static_cast<double>(rep ? r->GetRepeatedFloat(m, &field, index)
                                                         : r->GetFloat(m, &field)));
    case FD::CPPTYPE_DOUBLE:
        return float_text(field, rep ? r->GetRepeatedDouble(m, &field, index) : r->GetDouble(m, &field));
    case FD::CPPTYPE_ENUM:
        // The number, not GetEnum: an unnamed number would come back as a made-up name.
        return enum_text(field, rep ? r->GetRepeatedEnumValue(m, &field, index) : r->GetEnumValue(m, &field));
    case FD::CPPTYPE_INT32:
        return base::numbers::integer(std::int64_t{rep ? r->GetRepeatedInt32(m, &field, index) : r->GetInt32(m, &field)});
    case FD::CPPTYPE_INT64:
        return base::numbers::integer(std::int64_t{rep ? r->GetRepeatedInt64(m, &field, index) : r->GetInt64(m, &field)});
    case FD::CPPTYPE_UINT32:
        return base::numbers::integer(std::uint64_t{rep ? r->GetRepeatedUInt32(m, &field, index) : r->GetUInt32(m, &field)});
    case FD::CPPTYPE_UINT64:
        return base::numbers::integer(std::uint64_t{rep ? r->GetRepeatedUInt64(m, &field, index) : r->GetUInt64(m, &field)});
    case FD::CPPTYPE_STRING:
        return rep ? r->GetRepeatedString(m, &field, index) : r->GetString(m, &field);
    case FD::CPPTYPE_MESSAGE:
        break;
    }
    throw base::TypeError("no CSV text for field " + field.name());
}

}  // namespace

std::string detail::format_field_value(const google::protobuf::FieldDescriptor& field,
                                       const google::protobuf::Message& message) {
    if (!field.is_repeated()) return format_scalar(field, message, 0);
    std::string joined;
    const int n = message.GetReflection()->FieldSize(message, &field);
    for (int i = 0; i < n; ++i) {
        if (i > 0) joined.push_back(';');
        joined += format_scalar(field, message, i);
    }
    return joined;
}

void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path) {
    const google::protobuf::Descriptor* type = SeiMetadata::descriptor();
    OutFile out(csv_path);
    std::string line;
    for (int i = 0; i < type->field_count(); ++i) {
        if (i > 0) line.push_back(',');
        append_csv_field(line, type->field(i)->name());
    }
    line += "\r\n";
    out.write(line);
    for (const SeiMetadata& message : messages) {
        line.clear();
        for (int i = 0; i < type->field_count(); ++i) {
            if (i > 0) line.push_back(',');
            append_csv_field(line, detail::format_field_value(*type->field(i), message));
        }
        line += "\r\n";
        out.write(line);
    }
    out.close();
}

// ---------------------------------------------------------------------------------------
// Speed samples, trip points, day GPS logs

namespace {

double speed_mps(const SeiMetadata& m) {
    return static_cast<double>(m.vehicle_speed_mps());
}

// Millisecond times must fit the integer columns; outside that no calendar day exists.
std::int64_t millis(double seconds) {
    double ms = std::trunc(seconds * 1000.0);
    if (!std::isfinite(ms) || ms < -9.2e18 || ms > 9.2e18)
        throw base::ValueError("trip point time out of range");
    return static_cast<std::int64_t>(ms);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

void append_padded(std::string& out, int value, int width) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    for (auto len = end - buf; len < width; ++len) out.push_back('0');
    out.append(buf, end);
}

std::string local_day(std::int64_t time_ms) {
    const std::int64_t seconds = floor_div(time_ms, 1000);
    std::tm tm{};
    const auto t = static_cast<std::time_t>(seconds);
    if (t != seconds || ::localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 ||
        tm.tm_year + 1900 > 9999)
        throw base::ValueError("year is out of range");
    std::string day;
    append_padded(day, tm.tm_year + 1900, 4);
    day.push_back('-');
    append_padded(day, tm.tm_mon + 1, 2);
    day.push_back('-');
    append_padded(day, tm.tm_mday, 2);
    return day;
}

void append_point_line(std::string& text, const TripPoint& p) {
    using base::numbers::integer;
    using base::numbers::shortest;
    const std::string cells[] = {integer(p.sys_time), integer(p.time),  shortest(p.lat),
                                 shortest(p.lon),     integer(p.alt),   shortest(p.speed),
                                 integer(p.climb),    integer(p.hor_error), integer(p.ver_error)};
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        if (i > 0) text.push_back(',');
        text += cells[i];
    }
    text.push_back('\n');
}

}  // namespace

std::vector<double> speed_samples_kmh(const std::vector<SeiMetadata>& messages) {
    const std::size_t n = messages.size();
    if (n == 0) return {};
    std::vector<std::size_t> indexes{0, n / 2, n - 1};
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    std::vector<double> samples;
    for (std::size_t i : indexes)
        samples.push_back(base::numbers::round_half_even(speed_mps(messages[i]) * 3.6, 2));
    return samples;
}

std::vector<TripPoint> sample_trip_points(const std::vector<ClipMessages>& clips) {
    std::vector<TripPoint> points;
    for (const auto& [start, messages] : clips) {
        for (std::size_t i = 0; i < messages.size(); i += SEI_FPS) {
            const SeiMetadata& m = messages[i];
            if (m.latitude_deg() == 0.0 && m.longitude_deg() == 0.0) continue;  // no fix
            const std::int64_t t = millis(start + static_cast<double>(i) / SEI_FPS);
            TripPoint point;
            point.sys_time = t;
            point.time = t;
            point.lat = m.latitude_deg();
            point.lon = m.longitude_deg();
            point.speed = base::numbers::round_half_even(speed_mps(m), 2);
            points.push_back(point);
        }
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const TripPoint& a, const TripPoint& b) { return a.time < b.time; });
    return points;
}

std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points,
                                            const std::string& out_dir) {
    // The day follows the machine's zone as it is now, not as it was when the process began.
    ::tzset();
    std::map<std::string, std::vector<const TripPoint*>> days;
    for (const TripPoint& p : points) days[local_day(p.time)].push_back(&p);

    std::vector<std::string> paths;
    for (const auto& [day, day_points] : days) {
        std::string text;
        for (const TripPoint* p : day_points) append_point_line(text, *p);
        const std::string name = day + "-" + base::hash::sha256_hex(text).substr(0, 8) + ".log";
        const std::string path = (std::filesystem::path(out_dir) / name).string();
        OutFile out(path);
        out.write(text);
        out.close();
        paths.push_back(path);
    }
    return paths;
}

}  // namespace core::storage::sei
