#include "core/deletion_pending.h"

#include <mutex>

#include "base/error.h"
#include "base/files.h"
#include "core/internal/records.h"

namespace core::deletion_pending {
namespace {

std::mutex& flag_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path flag_path() { return detail::record_file_path("deletion_pending.json"); }

}  // namespace

base::Json get_deletion_pending() {
    std::lock_guard<std::mutex> guard(flag_lock());
    std::filesystem::path path;
    try {
        path = flag_path();
    } catch (const base::FileNotFoundError&) {
        return nullptr;  // no home folder, so no flag either
    }
    // A flag that cannot be read now fails the call: "nothing pending" would let the page
    // greet as live an account whose deletion the backend has accepted.
    detail::RecordFile file = detail::read_record_file(path);
    if (file.state != detail::RecordFile::State::Parsed) return nullptr;
    const base::Json& stored = file.value;
    if (!stored.is_object()) return nullptr;
    const auto found = stored.find("username");
    if (found == stored.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return nullptr;
    }
    // Only the name goes back: whatever else the file holds is not the page's to see.
    base::Json flag = base::Json::object();
    flag["username"] = *found;
    return flag;
}

void set_deletion_pending(const base::Json& username) {
    std::lock_guard<std::mutex> guard(flag_lock());
    try {
        // A non-finite number would not read back; like any failed write it leaves the
        // earlier flag in place, and the caller hears nothing of it.
        core::detail::require_finite(username);
        base::Json flag = base::Json::object();
        flag["username"] = username;
        base::files::write_replace(flag_path(), detail::text_mode(base::json::dump(flag)), detail::RECORD_FILE_MODE);
    } catch (const std::exception&) {
    }
}

void clear_deletion_pending() {
    std::lock_guard<std::mutex> guard(flag_lock());
    try {
        detail::remove_if_present(flag_path());
    } catch (const std::exception&) {
    }
}

}  // namespace core::deletion_pending
