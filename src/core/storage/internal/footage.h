#pragma once
// The footage scan's inner steps, reached by its tests. Not for other modules.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "core/storage/footage.h"

namespace core::storage::footage {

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
