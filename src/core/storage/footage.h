#pragma once
// The dashcam clips on a drive that may be uploaded: the RecentClips scan, and the
// staging folder where upload sets are prepared.
#include <filesystem>
#include <string>
#include <string_view>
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

}  // namespace core::storage::footage
