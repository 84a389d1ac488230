// The listings the page browses a drive with before anything is scanned: one folder, every
// file below a folder, whether a drive can be read, and whether it holds
// TeslaCam/RecentClips (any letter case, two levels down, nothing deeper). The rule they
// share: the given path passes the path gate first, and so does every sub-folder and file
// they report, so no link and no path off the drive reaches the page; hidden names (a
// leading ".") are left out of both listings. They write nothing and do not raise for the
// file system: a refused or unreadable path is an empty list, false or a reason, and one
// bad entry drops out of a listing without taking the rest with it. The one exception: a
// TeslaCam entry whose kind cannot be told reaches the caller as the error it is.
#include "core/storage/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "core/storage/internal/drives.h"
#include "platform/dir.h"

namespace core::storage::drives {
namespace {

// "%Y-%m-%d  %H:%M" of a file time in local time; locale-free on purpose.
std::string modified_text(double mtime) {
    const auto t = base::clock::from_timestamp(mtime);
    using base::numbers::zero_padded;
    return zero_padded(t.year, 4) + "-" + zero_padded(t.month, 2) + "-" + zero_padded(t.day, 2) + "  " +
           zero_padded(t.hour, 2) + ":" + zero_padded(t.minute, 2);
}

// Whether an entry is a folder in its own right, links not followed. Nothing when the
// entry vanished; throws the fitting OSError when it cannot be examined.
bool is_dir_no_follow(const std::string& folder, const platform::dir::Entry& e) {
    if (e.type != platform::dir::Type::Unknown) return e.type == platform::dir::Type::Dir;
    struct stat st {};
    if (::lstat(platform::dir::join(folder, e.name).c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        base::OSError::raise_errno(errno);
    }
    return S_ISDIR(st.st_mode);
}

constexpr std::string_view TESLA_FOLDER_NAME = "teslacam";
constexpr std::string_view RECENT_FOLDER_NAME = "recentclips";

base::Json structure(bool ok, const char* reason) {
    base::Json out = base::Json::object();
    out["ok"] = ok;
    out["reason"] = reason ? base::Json(reason) : base::Json(nullptr);
    return out;
}

}  // namespace

namespace detail {

base::Json file_item(const std::string& name, const std::string& path, const struct stat& st, bool is_dir) {
    // Filled member by member in its final order, with room for all of them at once: a
    // listing makes one of these per file.
    base::Json item = base::Json::object();
    auto& members = item.get_ref<base::Json::object_t&>();
    members.reserve(7);
    // Each key is added once, so the object's own look-up for an existing key is not needed.
    auto add = [&members](const char* key, base::Json value) {
        static_cast<base::Json::object_t::Container&>(members).emplace_back(key, std::move(value));
    };
    add("name", name);
    add("path", path);
    add("is_dir", is_dir);
    if (is_dir) {
        add("size", "");
        add("size_bytes", 0);
        add("type", "Folder");
    } else {
        add("size", fmt_size(double(st.st_size)));
        add("size_bytes", std::int64_t(st.st_size));
        const auto dot = platform::dir::suffix_dot(name);
        add("type", dot ? base::unicode::upper(name.substr(*dot + 1)) + " File" : std::string("File"));
    }
    add("modified", modified_text(platform::dir::mtime_seconds(st)));
    return item;
}

}  // namespace detail

base::Json list_files(const base::Json& path, const std::vector<std::string>& roots) {
    base::Json items = base::Json::array();
    const auto folder = safe_external_path(path, roots);
    if (!folder) return items;
    auto entries = platform::dir::list(*folder);
    if (!entries) return items;
    base::clock::MachineZone zone;
    struct Keyed {
        bool not_dir;
        std::u32string key;
        const platform::dir::Entry* entry;
    };
    std::vector<Keyed> keyed;
    try {
        for (const auto& e : *entries)
            keyed.push_back(
                {!is_dir_no_follow(*folder, e), base::unicode::decode_lossless(base::unicode::lower(e.name)), &e});
    } catch (const base::OSError&) {
        return items;
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.not_dir != b.not_dir) return !a.not_dir;
        return a.key < b.key;
    });
    for (const auto& k : keyed) {
        const auto& name = k.entry->name;
        if (platform::dir::is_hidden(name)) continue;
        const std::string entry_path = platform::dir::join(*folder, name);
        // One lstat serves both the link test and the metadata; a failure skips the entry.
        struct stat st {};
        if (::lstat(entry_path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        items.push_back(detail::file_item(name, entry_path, st, S_ISDIR(st.st_mode)));
    }
    return items;
}

namespace {

// Hands each file below `path` to `take` as its FileItem record, in walk order.
template <class Take>
void walk_file_items(const base::Json& path, const std::vector<std::string>& roots, Take take) {
    const auto top = safe_external_path(path, roots);
    if (!top) return;
    const auto tree = TreeGate::open(*top, roots);
    if (!tree) return;
    base::clock::MachineZone zone;
    platform::dir::WalkRules rules;
    rules.enter = [&tree](const platform::dir::Folder& folder, const platform::dir::Entry& sub) {
        return tree->admits_folder(folder, sub) ? platform::dir::Step::Enter : platform::dir::Step::Pass;
    };
    rules.file = [&tree, &take](const platform::dir::Folder& folder, const platform::dir::Entry& file) {
        auto admitted = tree->admits_file(folder, file);
        if (!admitted) return;
        take(detail::file_item(file.name, admitted->path, admitted->st, false));
    };
    try {
        platform::dir::walk_open(*top, tree->fd(), rules);
    } catch (const base::OSError&) {
        // Whatever was gathered before the file system failed is still worth showing.
    }
}

}  // namespace

base::Json list_all_files(const base::Json& path, const std::vector<std::string>& roots) {
    base::Json items = base::Json::array();
    walk_file_items(path, roots, [&items](base::Json item) { items.push_back(std::move(item)); });
    return items;
}

void list_all_files_each(const base::Json& path, const std::vector<std::string>& roots,
                         const std::function<void(const base::Json& item)>& take) {
    walk_file_items(path, roots, [&take](const base::Json& item) { take(item); });
}

bool is_drive_readable(const base::Json& path, const std::vector<std::string>& roots) {
    const auto folder = safe_external_path(path, roots);
    return folder && platform::dir::list(*folder).has_value();
}

base::Json check_tesla_structure(const base::Json& path, const std::vector<std::string>& roots) {
    const auto folder = safe_external_path(path, roots);
    if (!folder) return structure(false, "unreadable");
    const auto entries = platform::dir::list(*folder);
    if (!entries) return structure(false, "unreadable");
    std::unordered_map<std::string, const platform::dir::Entry*> by_lower;
    for (const auto& e : *entries) by_lower[base::unicode::lower(e.name)] = &e;
    const auto tesla = by_lower.find(std::string(TESLA_FOLDER_NAME));
    if (tesla == by_lower.end() || !is_dir_no_follow(*folder, *tesla->second)) return structure(false, "no_teslacam");
    const std::string tesla_path = platform::dir::join(*folder, tesla->second->name);
    const auto inner = platform::dir::list(tesla_path);
    if (!inner) return structure(false, "unreadable");
    bool found = false;
    try {
        for (const auto& e : *inner)
            if (is_dir_no_follow(tesla_path, e) && base::unicode::lower(e.name) == RECENT_FOLDER_NAME) found = true;
    } catch (const base::OSError&) {
        return structure(false, "unreadable");
    }
    return found ? structure(true, nullptr) : structure(false, "no_recentclips");
}

}  // namespace core::storage::drives
