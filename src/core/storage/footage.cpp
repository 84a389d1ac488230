#include "core/storage/footage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "base/clock.h"
#include "base/error.h"
#include "base/unicode.h"
#include "core/storage/drives.h"
#include "core/storage/internal/footage.h"
#include "platform/dir.h"

namespace core::storage::footage {
namespace {

using platform::dir::Entry;
using platform::dir::Step;
using platform::dir::Type;

std::mutex& staging_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& staging_store() {
    static auto* dir = new std::optional<std::string>();  // never destroyed: read by late threads
    return *dir;
}

bool has_video_ext(const std::string& name) {
    auto dot = platform::dir::suffix_dot(name);
    if (!dot || name.size() - *dot != VIDEO_EXT.size()) return false;
    for (std::size_t i = 0; i < VIDEO_EXT.size(); ++i) {
        char c = name[*dot + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != VIDEO_EXT[i]) return false;
    }
    return true;
}

int two_digits(std::string_view s, std::size_t at) {
    const char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

std::chrono::year_month_day civil_date(const base::clock::LocalDateTime& t) {
    return {std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
            std::chrono::day(static_cast<unsigned>(t.day))};
}

// YYYY-MM-DD_HH-MM-SS, exactly 19 ASCII characters, every field in range.
std::optional<base::clock::LocalDateTime> parse_clip_time(std::string_view text) {
    if (text.size() != 19) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != '_' || text[13] != '-' || text[16] != '-') return std::nullopt;
    const int y1 = two_digits(text, 0), y2 = two_digits(text, 2);
    if (y1 < 0 || y2 < 0) return std::nullopt;
    base::clock::LocalDateTime t;
    t.year = y1 * 100 + y2;
    t.month = two_digits(text, 5);
    t.day = two_digits(text, 8);
    t.hour = two_digits(text, 11);
    t.minute = two_digits(text, 14);
    t.second = two_digits(text, 17);
    // A field that is no number reads as -1; two digits fit chrono's fields, and ok() tells
    // whether the day exists.
    if (t.year < 1 || t.month < 0 || t.day < 0 || !civil_date(t).ok()) return std::nullopt;
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return std::nullopt;
    return t;
}

// A moment as local wall-clock time in microseconds, zone dropped: the car stamps clips in
// local time, so the age limit counts calendar days on the wall clock.
std::int64_t local_wall_micros(double seconds) {
    const auto t = base::clock::from_timestamp(seconds);
    const std::int64_t days = std::chrono::sys_days(civil_date(t)).time_since_epoch().count();
    return ((days * 24 + t.hour) * 60 + t.minute) * 60'000'000LL + std::int64_t(t.second) * 1'000'000 +
           t.microsecond;
}

constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000LL;

std::int64_t age_cutoff(double now) { return local_wall_micros(now) - std::int64_t(MAX_AGE_DAYS) * MICROS_PER_DAY; }

// Entered only when the entry is a real folder, not a link to one.
bool may_enter(const platform::dir::Folder& folder, const Entry& e) {
    if (e.type == Type::Dir) return true;
    struct stat st {};
    return ::fstatat(folder.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_excluded(const std::string& lowered) {
    return std::find(std::begin(EXCLUDED_FOLDER_NAMES), std::end(EXCLUDED_FOLDER_NAMES), lowered) !=
           std::end(EXCLUDED_FOLDER_NAMES);
}

struct Scan {
    Scan(const std::vector<std::string>& r, double n) : roots(r), now(n), cutoff(age_cutoff(n)) {}

    const std::vector<std::string>& roots;
    double now;  // one moment for the whole scan
    std::int64_t cutoff;
    // The cameras of one minute share the name's time and follow each other in name order,
    // so the last time read from a name is kept for the next.
    std::string last_name_time;
    std::int64_t last_ts = 0;
    base::Json eligible = base::Json::array();
    std::int64_t too_old = 0;
    std::int64_t total_scanned = 0;
    std::unordered_set<std::string> seen;

    void take_file(const drives::TreeGate& tree, const platform::dir::Folder& folder, const Entry& entry) {
        const std::string& name = entry.name;
        if (!has_video_ext(name) || seen.contains(name)) return;
        // The gate's verdict comes with the metadata it read; a file whose metadata cannot
        // be read is refused there.
        const auto file = tree.admits_file(folder, entry);
        if (!file) return;
        const std::string* path = &file->path;
        const struct stat& st = file->st;
        seen.insert(name);
        ++total_scanned;
        if (local_wall_micros(platform::dir::mtime_seconds(st)) < cutoff) {
            ++too_old;
            return;
        }
        auto [minute, camera] = detail::minute_and_camera(name);
        auto item = detail::eligible_item(name, *path, std::int64_t(st.st_size), "recent", ts_of(name, st));
        if (minute) item["minute"] = *minute;
        if (camera) item["camera"] = *camera;
        eligible.push_back(std::move(item));
    }

    std::int64_t ts_of(const std::string& name, const struct stat& st) {
        const std::string_view head = std::string_view(name).substr(0, std::min<std::size_t>(19, name.size()));
        if (head.size() == 19 && head == last_name_time) return last_ts;
        const std::int64_t ts = detail::clip_ts(name, st);
        if (parse_clip_time(head)) {
            last_name_time = head;
            last_ts = ts;
        }
        return ts;
    }

    void walk(const std::string& recent_root) {
        const auto tree = drives::TreeGate::open(recent_root, roots);
        if (!tree) return;
        platform::dir::WalkRules rules;
        rules.enter = [&tree](const platform::dir::Folder& folder, const Entry& sub) {
            return tree->admits_folder(folder, sub) ? Step::Enter : Step::Pass;
        };
        rules.file = [this, &tree](const platform::dir::Folder& folder, const Entry& file) {
            take_file(*tree, folder, file);
        };
        platform::dir::walk_open(recent_root, tree->fd(), rules);
    }

    base::Json result() {
        // An object's members move only where the key may be copied: every key goes in first,
        // so the clips are moved in once and never copied as the object grows.
        base::Json out = base::Json::object();
        out["eligible"] = nullptr;
        base::Json skipped = base::Json::object();
        skipped["too_old"] = too_old;
        skipped["encrypted"] = 0;
        skipped["no_valid_sei"] = 0;
        out["skipped"] = std::move(skipped);
        out["total_scanned"] = total_scanned;
        out["eligible"] = std::move(eligible);
        return out;
    }
};

}  // namespace

base::Json EMPTY_SCAN() {
    base::Json out = base::Json::object();
    out["eligible"] = base::Json::array();
    base::Json skipped = base::Json::object();
    skipped["too_old"] = 0;
    skipped["encrypted"] = 0;
    skipped["no_valid_sei"] = 0;
    out["skipped"] = std::move(skipped);
    out["total_scanned"] = 0;
    return out;
}

void init_staging_dir(const std::filesystem::path& data_dir) {
    std::lock_guard lock(staging_mutex());
    staging_store() = (data_dir / "upload_staging").make_preferred().string();
}

std::string STAGING_DIR() {
    std::lock_guard lock(staging_mutex());
    if (!staging_store()) throw base::RuntimeError("the staging folder was not set up at start-up");
    return *staging_store();
}

base::Json scan_footage(const base::Json& drive_path, const std::vector<std::string>& roots) {
    const auto safe_path = drives::safe_external_path(drive_path, roots);
    if (!safe_path) return EMPTY_SCAN();
    const auto recent_root = detail::find_recent_clips_root(*safe_path);
    if (!recent_root) return EMPTY_SCAN();
    base::clock::MachineZone zone;
    Scan scan(roots, base::clock::now_seconds());
    scan.walk(*recent_root);
    return scan.result();
}

namespace detail {

std::optional<std::string> find_recent_clips_root(const std::string& drive_path) {
    std::optional<std::string> found;
    platform::dir::WalkRules rules;
    rules.sorted = false;  // the drive's own order picks among matches in sibling subtrees
    // The walk judges every sub-folder of a folder before it enters any, so a match there
    // wins over any deeper one.
    rules.enter = [&found](const platform::dir::Folder& folder, const Entry& sub) {
        const std::string lowered = base::unicode::lower(sub.name);
        if (lowered == RECENT_FOLDER_NAME) {
            found = platform::dir::join(folder.path, sub.name);
            return Step::Stop;
        }
        if (is_excluded(lowered)) return Step::Pass;
        return may_enter(folder, sub) ? Step::Enter : Step::Pass;
    };
    platform::dir::walk(drive_path, rules);
    return found;
}

std::int64_t clip_ts(const std::string& name, const struct stat& st) {
    if (const auto t = parse_clip_time(std::string_view(name).substr(0, std::min<std::size_t>(19, name.size())))) {
        const auto epoch = base::clock::local_to_epoch(*t);
        if (!epoch) throw base::ValueError("clip time out of range for the local time zone: " + name.substr(0, 19));
        return *epoch;
    }
    // Truncation toward zero, as the whole seconds of a file time are taken.
    return std::int64_t(platform::dir::mtime_seconds(st));
}

std::pair<std::optional<std::string>, std::optional<std::string>> minute_and_camera(const std::string& name) {
    const auto dot = platform::dir::suffix_dot(name);
    const std::string stem = dot ? name.substr(0, *dot) : name;
    if (stem.size() < 19 || !parse_clip_time(std::string_view(stem).substr(0, 19))) return {};
    // The first 19 characters are ASCII by now, so byte and character positions agree.
    if (stem.size() < 21 || stem[19] != '-') return {};
    return {stem.substr(0, 19), stem.substr(20)};
}

base::Json eligible_item(const std::string& name, const std::string& path, std::int64_t size_bytes,
                         const std::string& file_type, const base::Json& ts) {
    base::Json item = base::Json::object();
    item.get_ref<base::Json::object_t&>().reserve(10);  // the eight keys, and the two the preparation may add
    item["name"] = name;
    item["path"] = path;
    item["size"] = drives::fmt_size(double(size_bytes));
    item["size_bytes"] = size_bytes;
    item["type"] = file_type;
    item["ts"] = ts;
    item["minute"] = nullptr;
    item["camera"] = nullptr;
    return item;
}

bool is_too_old(double mtime, double now) { return local_wall_micros(mtime) < age_cutoff(now); }

}  // namespace detail
}  // namespace core::storage::footage
