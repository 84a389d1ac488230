// Speed samples, trip points and the day GPS logs, all read from a clip's messages.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/numbers.h"
#include "core/storage/internal/sei_out_file.h"
#include "core/storage/sei.h"

namespace core::storage::sei {

namespace {

double speed_mps(const SeiMetadata& m) {
    return static_cast<double>(m.vehicle_speed_mps());
}

// Millisecond times must fit the integer columns; outside that no calendar day exists.
std::int64_t millis(double seconds) {
    // Truncates toward zero before the range check, so 1.2345 s becomes 1234 ms; NaN, infinities
    // and magnitudes past 9.2e18 are refused before the cast, which keeps the cast inside the
    // int64 range.
    double ms = std::trunc(seconds * 1000.0);
    if (!std::isfinite(ms) || ms < -9.2e18 || ms > 9.2e18)
        throw base::ValueError("trip point time out of range");
    return static_cast<std::int64_t>(ms);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero, so a negative dividend with a remainder is moved down by
    // one; with b = 1000, -1500 gives -1 from the division and -2 here. This holds only for a
    // positive b.
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Flooring to whole seconds puts a moment just before the epoch, such as -1 ms, on second -1 and
// so on the earlier day.
std::string local_day(std::int64_t time_ms) {
    // Exact as a double for every moment of the years 1 to 9999, the only ones with a day;
    // a moment beyond them is refused there as out of range.
    const auto t = base::clock::from_timestamp(static_cast<double>(floor_div(time_ms, 1000)));
    using base::numbers::zero_padded;
    return zero_padded(t.year, 4) + "-" + zero_padded(t.month, 2) + "-" + zero_padded(t.day, 2);
}

void append_point_line(std::string& text, const TripPoint& p) {
    using base::numbers::integer;
    using base::numbers::shortest;
    const std::string cells[] = {integer(p.sys_time), integer(p.time),  shortest(p.lat),
                                 shortest(p.lon),     integer(p.alt),   shortest(p.speed),
                                 integer(p.climb),    integer(p.hor_error), integer(p.ver_error)};
    // The comma goes before every cell but the first, so a line has no trailing comma.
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
    // Picks the first, middle and last message; the indexes never decrease, so std::unique drops
    // repeats: n = 1 gives {0} and n = 2 gives {0, 1}.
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
        // Takes one message per SEI_FPS frames; message i lies i / SEI_FPS seconds after the clip
        // start, so i = 2 * SEI_FPS with start 100 gives 102000 ms.
        for (std::size_t i = 0; i < messages.size(); i += SEI_FPS) {
            const SeiMetadata& m = messages[i];
            // A latitude and longitude that are both exactly zero count as no position fix and add
            // no point.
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
    // Points with equal times keep clip order, because the sort is stable.
    std::stable_sort(points.begin(), points.end(),
                     [](const TripPoint& a, const TripPoint& b) { return a.time < b.time; });
    return points;
}

std::vector<std::string> write_day_gps_logs(const std::vector<TripPoint>& points, const std::string& out_dir,
                                            const std::function<void(const std::string& path)>& written) {
    // Every point's day in the machine's zone as it is at this call.
    base::clock::MachineZone zone;
    std::map<std::string, std::vector<const TripPoint*>> days;
    // The map orders the YYYY-MM-DD keys by day, so logs are written day by day, and each day
    // keeps the input order of its points.
    for (const TripPoint& p : points) days[local_day(p.time)].push_back(&p);

    std::vector<std::string> paths;
    for (const auto& [day, day_points] : days) {
        std::string text;
        for (const TripPoint* p : day_points) append_point_line(text, *p);
        // The first 8 hex digits of the text's digest give different contents of the same day
        // different names.
        const std::string name = day + "-" + base::hash::sha256_hex(text).substr(0, 8) + ".log";
        const std::string path = (std::filesystem::path(out_dir) / name).string();
        detail::OutFile out(path);
        out.write(text);
        // The file is closed before `written` runs, so the callback sees it whole; an empty
        // callback is skipped.
        out.close();
        paths.push_back(path);
        if (written) written(path);
    }
    return paths;
}

}  // namespace core::storage::sei
