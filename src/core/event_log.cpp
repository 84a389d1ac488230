#include "core/event_log.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "core/internal/event_log.h"
#include "core/internal/records.h"
#include "core/paths.h"

namespace core::event_log {
namespace {

struct FixedPath {
    std::mutex mutex;  // guards only the one-time fixing, never the writes
    std::optional<std::filesystem::path> path;
};

FixedPath& fixed() {
    static FixedPath& value = *new FixedPath;  // never destroyed: bridge calls may outlive exit
    return value;
}

}  // namespace

void init() { (void)log_path(); }

std::filesystem::path log_path() {
    FixedPath& f = fixed();
    std::lock_guard<std::mutex> guard(f.mutex);
    if (!f.path) f.path = core::paths::data_dir() / "event_log.jsonl";
    return *f.path;
}

void record(const base::Json& event) {
    try {
        const std::filesystem::path path = log_path();
        std::filesystem::create_directories(path.parent_path());
        const std::string at = base::clock::now_local_iso_micro();
        if (!event.is_object()) return;
        core::detail::require_finite(event);  // a line no reader could parse is not written
        base::Json entry = base::Json::object();
        entry["at"] = at;
        for (const auto& [key, value] : event.items()) entry[key] = value;
        std::string line = base::json::dump(entry);
        line.push_back('\n');
        base::files::append_entry(path, core::detail::text_mode(std::move(line)), core::detail::RECORD_FILE_MODE);
    } catch (const std::exception&) {
        // An event that cannot be logged must never break the upload flow it narrates.
    }
}

namespace detail {

void set_log_path(std::optional<std::filesystem::path> path) {
    FixedPath& f = fixed();
    std::lock_guard<std::mutex> guard(f.mutex);
    f.path = std::move(path);
}

}  // namespace detail
}  // namespace core::event_log
