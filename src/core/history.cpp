#include "core/history.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    // Parsed or Missing: the history in the file's layout. Shared with reads that parse it
    // after giving up the file, so that a read costs no copy of a long history; a record
    // changes it in place only when no read holds it (counted under `mutex`).
    std::shared_ptr<std::string> text = std::make_shared<std::string>("[]");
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
    s.text = std::make_shared<std::string>("[]");
    s.not_a_list.reset();
}

// One element of a history in its layout, after the text before it: dump()'s own text
// for the element, each of its lines indented one level more.
void append_element(std::string& out, const base::Json& element) {
    std::string text;
    for (char c : base::json::dump(element, {.indent = 2})) {
        text.push_back(c);
        if (c == '\n') text += "  ";
    }
    out += detail::text_mode(std::move(text));
}

// Adds records to the text of a history in its layout, giving the same bytes as the whole
// array laid out again. Returns where the old text's closing part began.
std::size_t append_text(std::string& text, const std::vector<base::Json>& records) {
    static const std::string close = detail::text_mode("\n]");
    const bool was_empty = text == "[]";
    const std::size_t cut = text.size() - (was_empty ? 1 : close.size());
    text.resize(cut);
    for (std::size_t i = 0; i < records.size(); ++i) {
        text += detail::text_mode(i == 0 && was_empty ? "\n  " : ",\n  ");
        append_element(text, records[i]);
    }
    text += close;
    return cut;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t pos) {
    while (pos < t.size() && is_space(t[pos])) ++pos;
    return pos;
}

// Tells whether a value in a text is written exactly as dump() with two blanks writes the
// value it reads as, without building it. A yes vouches for the text too: only what the
// reader accepts, and reads back to the same value, passes. A no may also be given to
// unusual text that is sound (deep nesting, many keys, escapes the writer would not use);
// such a value is parsed and written again, as any value not in the layout is.
class InLayout {
public:
    explicit InLayout(std::string_view text) : t_(text) {}

    // The value at `pos`, its lines indented `level` levels; on yes, `pos` is past it.
    bool value(std::size_t& pos, int level) {
        if (pos >= t_.size()) return false;
        switch (t_[pos]) {
            case '"': return string(pos);
            case '[': return array(pos, level);
            case '{': return object(pos, level);
            case 't': return word(pos, "true");
            case 'f': return word(pos, "false");
            case 'n': return word(pos, "null");
            default: return number(pos);
        }
    }

private:
    static constexpr int MAX_LEVEL = 64;
    static constexpr std::size_t MAX_KEYS = 64;

    bool word(std::size_t& pos, std::string_view w) {
        if (t_.substr(pos, w.size()) != w) return false;
        pos += w.size();
        return true;
    }

    // A line break and the indentation of `level`.
    bool line(std::size_t& pos, int level) {
        const auto blanks = static_cast<std::size_t>(2 * level);
        if (pos + 1 + blanks > t_.size() || t_[pos] != '\n') return false;
        for (std::size_t i = pos + 1; i <= pos + blanks; ++i)
            if (t_[i] != ' ') return false;
        pos += 1 + blanks;
        return true;
    }

    bool array(std::size_t& pos, int level) {
        if (level >= MAX_LEVEL) return false;
        if (word(pos, "[]")) return true;
        ++pos;
        do {
            if (!line(pos, level + 1) || !value(pos, level + 1)) return false;
        } while (word(pos, ","));
        return line(pos, level) && word(pos, "]");
    }

    bool object(std::size_t& pos, int level) {
        if (level >= MAX_LEVEL) return false;
        if (word(pos, "{}")) return true;
        ++pos;
        // A repeated key reads as one member, so its text is not in the layout. Written
        // keys are compared as written: in the layout each text has one form only.
        std::size_t key_at[MAX_KEYS];  // left unset: only the first `count` are read
        std::size_t key_size[MAX_KEYS];
        std::size_t count = 0;
        do {
            if (count == MAX_KEYS || !line(pos, level + 1)) return false;
            const std::size_t start = pos;
            if (pos >= t_.size() || t_[pos] != '"' || !string(pos)) return false;
            const std::string_view key = t_.substr(start, pos - start);
            for (std::size_t i = 0; i < count; ++i)
                if (t_.substr(key_at[i], key_size[i]) == key) return false;
            key_at[count] = start;
            key_size[count++] = key.size();
            if (!word(pos, ": ") || !value(pos, level + 1)) return false;
        } while (word(pos, ","));
        return line(pos, level) && word(pos, "}");
    }

    // Four lowercase hex digits at `at`, as the writer puts them; -1 otherwise.
    int hex4(std::size_t at) const {
        if (at + 4 > t_.size()) return -1;
        int v = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = t_[i];
            if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
            else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
            else return -1;
        }
        return v;
    }

    bool string(std::size_t& pos) {
        std::size_t i = pos + 1;
        while (i < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"') {
                pos = i + 1;
                return true;
            }
            if (c < 0x20 || c >= 0x7F) return false;  // the writer escapes these
            if (c != '\\') {
                ++i;
                continue;
            }
            if (i + 1 >= t_.size()) return false;
            const char kind = t_[i + 1];
            if (kind == '"' || kind == '\\' || kind == 'n' || kind == 'r' || kind == 't' || kind == 'b' ||
                kind == 'f') {
                i += 2;
                continue;
            }
            if (kind != 'u') return false;
            const int unit = hex4(i + 2);
            if (unit < 0) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // Only a pair: a lone half is refused, or stands for a byte that need not stay one.
                if (t_.substr(i + 6, 2) != "\\u") return false;
                const int low = hex4(i + 8);
                if (low < 0xDC00 || low > 0xDFFF) return false;
                i += 12;
                continue;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
            // Characters the writer puts as themselves or with a short escape.
            if ((unit >= 0x20 && unit < 0x7F) || unit == '\n' || unit == '\r' || unit == '\t' || unit == '\b' ||
                unit == '\f')
                return false;
            i += 6;
        }
        return false;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(std::size_t& pos) {
        // The extent the reader gives a number.
        std::size_t i = pos;
        if (i < t_.size() && t_[i] == '-') ++i;
        const std::size_t first_digit = i;
        while (i < t_.size() && digit(t_[i])) ++i;
        if (i == first_digit) return false;
        bool whole = true;
        if (i + 1 < t_.size() && t_[i] == '.' && digit(t_[i + 1])) {
            whole = false;
            for (i += 2; i < t_.size() && digit(t_[i]);) ++i;
        }
        if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
            std::size_t e = i + 1;
            if (e < t_.size() && (t_[e] == '+' || t_[e] == '-')) ++e;
            if (e < t_.size() && digit(t_[e])) {
                whole = false;
                for (i = e; i < t_.size() && digit(t_[i]);) ++i;
            }
        }
        const std::string_view token = t_.substr(pos, i - pos);
        const std::size_t digits = i - first_digit;
        const bool plain_integer = whole && digits <= 18 && (t_[first_digit] != '0' || digits == 1) &&
                                   token != "-0";
        if (!plain_integer) {
            // Rare in records: the writer's own text for the number decides.
            try {
                if (base::json::dump(base::json::parse(token)) != token) return false;
            } catch (const base::ValueError&) {
                return false;
            }
        }
        pos = i;
        return true;
    }

    std::string_view t_;
};

// Where the value that starts at `pos` ends, found by its brackets and strings alone (the
// reader judges the rest); npos when the text ends first.
std::size_t value_end(std::string_view t, std::size_t pos) {
    std::size_t depth = 0;
    for (std::size_t i = pos; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            for (++i; i < t.size() && t[i] != '"'; ++i)
                if (t[i] == '\\') ++i;
            if (i >= t.size()) return std::string_view::npos;
            if (depth == 0) return i + 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || is_space(c))) {
            return i;
        }
    }
    return depth == 0 ? t.size() : std::string_view::npos;
}

enum class Shape { List, NotAList, Unparsable };

// Brings the text of a whole history file into the program's layout when it holds a list,
// one element at a time, so that a long history never stands in memory as a tree: a
// million records would take four times the file's size as one, and the process would
// keep that memory after the tree is gone. A file written by this program is in the
// layout already and is only checked, not written again. NotAList: the text holds no
// list, and `text` is left as it was.
Shape into_layout(std::string& text) {
    const std::string_view t = text;
    static const std::string first_gap = detail::text_mode("\n  ");
    static const std::string next_gap = detail::text_mode(",\n  ");
    static const std::string close = detail::text_mode("\n]");

    std::size_t pos = skip_space(t, 0);
    if (pos == t.size() || t[pos] != '[') return Shape::NotAList;
    // The text from 0 to `agreed` is the layout's so far; once they part, the layout's
    // text is built in `out`.
    std::string out;
    bool same = pos == 0;
    std::size_t agreed = 1;
    if (!same) out = "[";
    auto part = [&] {
        if (!same) return;
        same = false;
        out.assign(t.substr(0, agreed));
    };

    std::size_t end = pos + 1;  // past the last token read
    pos = skip_space(t, end);
    if (pos < t.size() && t[pos] == ']') {
        if (skip_space(t, pos + 1) != t.size()) return Shape::Unparsable;
        if (text != "[]") text = "[]";
        return Shape::List;
    }
    for (bool first = true;; first = false) {
        const std::string& gap = first ? first_gap : next_gap;
        const std::size_t start = pos;
        std::size_t after = start;
        const bool gap_same = t.substr(end, start - end) == gap;
        if (InLayout(t).value(after, 1)) {
            if (same && gap_same) {
                agreed = after;
            } else {
                part();
                out += gap;
                out.append(t.substr(start, after - start));
            }
        } else {
            after = value_end(t, start);
            if (after == std::string_view::npos || after == start) return Shape::Unparsable;
            base::Json element;
            try {
                // Read inside brackets, so that its nesting counts as it does in the whole file.
                std::string wrapped = "[";
                wrapped.append(t.substr(start, after - start));
                wrapped += ']';
                element = base::json::parse(wrapped);
            } catch (const base::ValueError&) {
                return Shape::Unparsable;
            }
            if (element.size() != 1) return Shape::Unparsable;
            part();
            out += gap;
            append_element(out, element[0]);
        }
        end = after;
        pos = skip_space(t, end);
        if (pos == t.size()) return Shape::Unparsable;
        if (t[pos] == ',') {
            pos = skip_space(t, pos + 1);
            continue;
        }
        if (t[pos] != ']' || skip_space(t, pos + 1) != t.size()) return Shape::Unparsable;
        if (same && t.substr(end) == close) return Shape::List;
        part();
        out += close;
        text = std::move(out);
        return Shape::List;
    }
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
    // Room for the records of a few thousand calls: appending to a long history in place
    // spares a copy of all of it, and the fresh memory for one, on the next record.
    std::optional<detail::RecordText> file = detail::read_record_text(path, std::size_t{1} << 20);
    if (!file) return;  // gone since the stat
    s.path = path;
    s.stamp = file->stamp;
    // Written in the program's layout, whatever the layout of the file read: a rewrite
    // writes that layout.
    switch (into_layout(file->text)) {
        case Shape::List:
            s.state = RecordFile::State::Parsed;
            s.text = std::make_shared<std::string>(std::move(file->text));
            return;
        case Shape::Unparsable:
            s.state = RecordFile::State::Unparsable;
            return;
        case Shape::NotAList:
            try {
                s.not_a_list = base::json::parse(file->text);
                s.state = RecordFile::State::Parsed;
            } catch (const base::ValueError&) {
                s.state = RecordFile::State::Unparsable;
            }
            return;
    }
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
    bool read_meanwhile = false;
    {
        std::lock_guard lock(s.mutex);
        read_meanwhile = s.text.use_count() > 1;
    }
    if (read_meanwhile) {
        // A read still parses the kept text: it keeps that one, and the records go to a copy.
        auto copy = std::make_shared<std::string>();
        copy->reserve(s.text->size() + (std::size_t{1} << 20));
        copy->append(*s.text);
        s.text = std::move(copy);
    }
    std::string& text = *s.text;
    const std::string old_close = text == "[]" ? "]" : detail::text_mode("\n]");
    const std::size_t cut = append_text(text, records);
    try {
        base::files::write_replace(path, text, detail::RECORD_FILE_MODE);
    } catch (...) {
        // The file still holds what it held before, and so must the kept copy.
        text.resize(cut);
        text += old_close;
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

// The kept text while a read parses it; let go under the store's lock, where a record
// counts the reads that hold it.
struct Reading {
    Store& s;
    std::shared_ptr<const std::string> text;
    explicit Reading(Store& store) : s(store) {}
    ~Reading() {
        std::lock_guard lock(s.mutex);
        text.reset();
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
};

}  // namespace

base::Json load_history() {
    Store& s = store();
    Reading reading(s);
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
        reading.text = s.text;
    }
    // Parsed after the file is free again: records need not wait for it.
    return base::json::parse(*reading.text);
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
