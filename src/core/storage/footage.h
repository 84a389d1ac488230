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

// ---- Upload-set preparation (upload_set.cpp)

// Compiled defaults of the eligibility thresholds the page may override.
inline constexpr int MIN_SPEED_KMH = 5;             // lowest eligible average speed, inclusive
inline constexpr int MAX_SPEED_KMH = 65;            // highest eligible average speed, inclusive
inline constexpr int NIGHT_START_TIME = 22;         // first hour of the night
inline constexpr int NIGHT_END_TIME = 5;            // first hour after the night
inline constexpr int MIN_SEI_ROWS_PER_MINUTE = 100; // fewest messages in the GPS source clip

// Turns the minutes the page picked into an UploadSet: every clip is extracted and hashed,
// a minute with an unusable clip is dropped, the others are judged against `thresholds`,
// eligible minutes get their per-camera and fused SEI CSVs staged, and every judged minute
// contributes to the day GPS logs. `staging_dir` null or empty means STAGING_DIR(). Throws
// for what must end the call (page values of the wrong shape, a staging write failure).
base::Json prepare_upload_set(const base::Json& minutes, const std::vector<std::string>& roots,
                              const base::Json& staging_dir = nullptr, const base::Json& thresholds = nullptr);

// ---- end of upload-set preparation

}  // namespace core::storage::footage
