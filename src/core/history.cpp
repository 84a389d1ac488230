#include "core/history.h"

#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "core/internal/records.h"

namespace core::history {
namespace {

std::mutex& history_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path history_path() { return detail::record_file_path("upload_history.json"); }

// Caller holds history_lock().
base::Json load_history_unlocked() {
    try {
        return base::json::parse(base::files::read_all(history_path()));
    } catch (const std::exception&) {
        return base::Json::array();
    }
}

// Caller holds history_lock().
void save_history_unlocked(const base::Json& records) {
    try {
        const std::string text = detail::text_mode(base::json::dump(records, {.indent = 2}));
        base::files::write_replace(history_path(), text, detail::RECORD_FILE_MODE);
    } catch (const std::exception&) {
        // A record that cannot be kept is lost without notice: the upload it stands for
        // has already succeeded, and failing the call would not bring the record back.
    }
}

}  // namespace

base::Json load_history() {
    std::lock_guard<std::mutex> guard(history_lock());
    return load_history_unlocked();
}

void record_upload(const base::Json& record) {
    core::detail::require_finite(record);
    std::lock_guard<std::mutex> guard(history_lock());
    base::Json records = load_history_unlocked();
    if (!records.is_array()) {
        // Refused rather than overwritten: the file holds someone's data that this program
        // did not write, and the page is told so.
        throw base::Error("AttributeError",
                          "'" + base::json::type_name(records) + "' object has no attribute 'append'");
    }
    records.push_back(record);
    save_history_unlocked(records);
}

void clear_history() {
    std::lock_guard<std::mutex> guard(history_lock());
    try {
        detail::remove_if_present(history_path());
    } catch (const std::exception&) {
    }
}

}  // namespace core::history
