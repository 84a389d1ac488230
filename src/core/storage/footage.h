#pragma once
// The dashcam clips on a drive that may be uploaded: the RecentClips scan, and the
// staging folder where upload sets are prepared.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace core::storage::footage {

inline constexpr int MAX_AGE_DAYS = 31;
inline constexpr std::string_view VIDEO_EXT = ".mp4";
inline constexpr std::string_view EXCLUDED_FOLDER_NAMES[] = {"sentryclips", "savedclips"};
inline constexpr std::string_view RECENT_FOLDER_NAME = "recentclips";

// The result for a drive that cannot be scanned; every call returns a fresh copy.
base::Json EMPTY_SCAN();

// Computes the staging folder (`data_dir` joined with "upload_staging") once, at start-up,
// before any thread runs. Creates nothing.
void init_staging_dir(const std::filesystem::path& data_dir);
// The staging folder; throws RuntimeError when init_staging_dir() has not run.
std::string STAGING_DIR();

// The clips below the drive's RecentClips folder that may be uploaded, as a ScanResult.
// Throws only for a drive path that is no usable path text (TypeError/ValueError), or for
// a clip time that local time cannot represent.
base::Json scan_footage(const base::Json& drive_path, const std::vector<std::string>& roots);

namespace detail {
// The first RecentClips folder below `drive_path` (any letter case), in listing order.
std::optional<std::string> find_recent_clips_root(const std::string& drive_path);
// Capture time: the local date and time at the start of the name, else the file's
// modification time, in whole seconds since the epoch.
std::int64_t clip_ts(const std::string& name, const struct stat& st);
// (minute key, camera label) of a clip name, or (nothing, nothing) outside the naming rule.
std::pair<std::optional<std::string>, std::optional<std::string>> minute_and_camera(const std::string& name);
// A new UploadItem with `minute` and `camera` null; `ts` is stored as given.
base::Json eligible_item(const std::string& name, const std::string& path, std::int64_t size_bytes,
                         const std::string& file_type, const base::Json& ts);
// Whether a modification time lies before the age cutoff taken at `now` (both seconds
// since the epoch), compared as local wall-clock times as the car writes them.
bool is_too_old(double mtime, double now);
}  // namespace detail

}  // namespace core::storage::footage
