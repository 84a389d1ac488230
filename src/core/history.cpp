#include "core/history.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "core/internal/records.h"

namespace core::history {
namespace {

using detail::RecordFile;

// Records that wait for the same rewrite.
struct Batch {
    std::vector<base::Json> records;
    bool done = false;
    std::exception_ptr error;
};

// The history as last read or written, kept while the file shows the same stamp: reading
// and parsing a long history costs far more than a stat. It is kept as the text the file
// holds, not parsed: a record needs only that text to be written, and parsed records take
// about ten times the room of their text (some 300 MiB for 100,000 of them).
//
// One operation at a time has the file (`busy`); records that arrive meanwhile gather in
// `gathering` and go into the next rewrite together.
struct Store {
    std::mutex mutex;
    std::condition_variable turn;
    bool busy = false;
    std::shared_ptr<Batch> gathering;

    // Only the operation that has the file touches these.
    std::filesystem::path path;              // the file they were kept for (the home may change)
    std::optional<detail::FileStamp> stamp;  // none: nothing kept, look at the file
    RecordFile::State state = RecordFile::State::Missing;
    std::string text = "[]";              // Parsed or Missing: the history in the file's layout
    std::optional<base::Json> not_a_list;  // Parsed: the file's value when it is not an array
};

Store& store() {
    static Store& s = *new Store;  // never destroyed: bridge calls may outlive exit
    return s;
}

// Holds the file for one load or clear, after the operation before it.
class Turn {
public:
    explicit Turn(Store& s) : s_(s) {
        std::unique_lock lock(s_.mutex);
        s_.turn.wait(lock, [&] { return !s_.busy; });
        s_.busy = true;
    }
    ~Turn() {
        {
            std::lock_guard lock(s_.mutex);
            s_.busy = false;
        }
        s_.turn.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    Store& s_;
};

std::filesystem::path history_path() { return detail::record_file_path("upload_history.json"); }

void forget(Store& s) {
    s.stamp.reset();
    s.state = RecordFile::State::Missing;
    s.text = "[]";
    s.not_a_list.reset();
}

// The bytes of a history in its layout: each element on lines of its own, indented one
// level, the closing bracket on a line of its own, no final line break; "[]" when empty.
std::string layout(const base::Json& history) { return detail::text_mode(base::json::dump(history, {.indent = 2})); }

// Adds records to the text of a history in its layout, giving the same bytes as the whole
// array laid out again. Returns where the old text's closing part began.
std::size_t append_text(std::string& text, const std::vector<base::Json>& records) {
    static const std::string close = detail::text_mode("\n]");
    const bool was_empty = text == "[]";
    const std::size_t cut = text.size() - (was_empty ? 1 : close.size());
    text.resize(cut);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string element = (i == 0 && was_empty ? "\n  " : ",\n  ");
        for (char c : base::json::dump(records[i], {.indent = 2})) {
            element.push_back(c);
            if (c == '\n') element += "  ";
        }
        text += detail::text_mode(std::move(element));
    }
    text += close;
    return cut;
}

// Caller has the file. Brings the kept history up to the file as it stands now; a file
// changed from outside is read again. Throws the fitting OSError when it cannot be read.
void refresh(Store& s, const std::filesystem::path& path) {
    const std::optional<detail::FileStamp> now = detail::stamp_of(path);
    if (!now) {
        forget(s);
        return;
    }
    if (s.stamp && s.path == path && *s.stamp == *now) return;
    forget(s);
    RecordFile file = detail::read_record_file(path);
    if (file.state == RecordFile::State::Missing) return;  // gone since the stat
    s.path = path;
    s.stamp = file.stamp;
    s.state = file.state;
    if (file.state != RecordFile::State::Parsed) return;
    if (!file.value.is_array()) {
        s.not_a_list = std::move(file.value);
        return;
    }
    // Laid out afresh rather than kept as read: a rewrite writes the program's layout,
    // whatever the layout of the file read.
    s.text = layout(file.value);
}

// Caller has the file. Appends the records and replaces the file with one rewrite; the
// kept history holds them only once that rewrite is on disk.
void commit(Store& s, const std::vector<base::Json>& records) {
    const std::filesystem::path path = history_path();
    refresh(s, path);
    if (s.not_a_list) {
        // Refused rather than overwritten: the file holds someone's data that this program
        // did not write, and the page is told so.
        throw base::Error("AttributeError",
                          "'" + base::json::type_name(*s.not_a_list) + "' object has no attribute 'append'");
    }
    if (s.state == RecordFile::State::Unparsable) {
        // Whatever it still holds may be recovered by hand; the new history starts beside it.
        detail::keep_aside(path);
        forget(s);
    }
    const std::string old_close = s.text == "[]" ? "]" : detail::text_mode("\n]");
    const std::size_t cut = append_text(s.text, records);
    try {
        base::files::write_replace(path, s.text, detail::RECORD_FILE_MODE);
    } catch (...) {
        // The file still holds what it held before, and so must the kept copy.
        s.text.resize(cut);
        s.text += old_close;
        throw;
    }
    s.state = RecordFile::State::Parsed;
    try {
        s.stamp = detail::stamp_of(path);
        s.path = path;
    } catch (const std::exception&) {
        // The records are on disk; only the kept copy cannot be vouched for.
        forget(s);
    }
}

}  // namespace

base::Json load_history() {
    Store& s = store();
    std::string text;
    {
        Turn turn(s);
        std::filesystem::path path;
        try {
            path = history_path();
        } catch (const base::FileNotFoundError&) {
            return base::Json::array();  // no home folder, so no history either
        }
        refresh(s, path);
        if (s.not_a_list) return *s.not_a_list;
        // A file that does not parse reads as none, as before; the next record sets it aside.
        if (s.state == RecordFile::State::Unparsable) return base::Json::array();
        text = s.text;
    }
    // Parsed after the file is free again: records need not wait for it.
    return base::json::parse(text);
}

void record_upload(const base::Json& record) {
    core::detail::require_finite(record);
    Store& s = store();
    std::unique_lock lock(s.mutex);
    if (!s.gathering) s.gathering = std::make_shared<Batch>();
    const std::shared_ptr<Batch> mine = s.gathering;
    mine->records.push_back(record);
    s.turn.wait(lock, [&] { return mine->done || !s.busy; });
    if (!mine->done) {
        // The file is free and this record has not been written: this call writes every
        // record gathered so far, its own among them.
        s.busy = true;
        s.gathering.reset();
        lock.unlock();
        std::exception_ptr error;
        try {
            commit(s, mine->records);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        mine->done = true;
        mine->error = error;
        s.busy = false;
        s.turn.notify_all();
    }
    if (mine->error) std::rethrow_exception(mine->error);
}

void clear_history() {
    Store& s = store();
    Turn turn(s);
    try {
        detail::remove_if_present(history_path());
    } catch (const std::exception&) {
    }
    forget(s);
}

}  // namespace core::history
