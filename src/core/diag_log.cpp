#include "core/diag_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <sstream>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/unicode.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "platform/os.h"
#include "platform/regular_file.h"

namespace core::diag_log {
namespace {

namespace fs = std::filesystem;

bool on_windows() { return platform::os() == platform::Os::Windows; }

// The log is written in text mode: on Windows every line break becomes CR LF, those
// inside a message included.
std::string text_mode(std::string text) {
    if (!on_windows()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Reading in text mode sees every line-end convention as a line feed.
std::string universal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Standard output may be a pipe whose reader has gone away: the default SIGPIPE would
// end the whole program, and the log entry written after the print would be lost. The
// signal is held back in this thread only, and one it raised is taken off again, so a
// SIGPIPE meant for another write is neither lost nor invented.
void write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) {
        base::files::write_all(fd, bytes);
        return;
    }
    int err = 0;
    try {
        base::files::write_all(fd, bytes);
    } catch (const base::OSError& e) {
        err = e.error_number().value_or(EIO);
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    if (err == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) base::OSError::raise_errno(err);
}

// The clear line for a log path where something other than a file stands.
void say_not_a_file(const fs::path& path) {
    try {
        write_without_sigpipe(STDERR_FILENO, "the diagnostics log " + path.string() +
                                                 " is not a regular file; nothing is logged there\n");
    } catch (...) {
    }
}

std::string entry(std::string_view tag, std::string_view redacted) {
    std::string line = base::clock::now_local_seconds();
    line += "  ";
    line += tag;
    line += redacted;
    line += '\n';
    return text_mode(std::move(line));
}

// Private from creation on: a folder made with the umask's modes is open to other
// users until a later chmod (which the tagged writer never does), long enough to plant
// a link in place of the log.
constexpr mode_t FOLDER_MODE = 0700;

bool is_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

void make_private_folders(const fs::path& folder) {
    if (::mkdir(folder.c_str(), FOLDER_MODE) == 0) return;
    int err = errno;
    if (err == EEXIST && is_folder(folder)) return;
    const fs::path parent = folder.parent_path();
    if (err == ENOENT && !parent.empty() && parent != folder) {
        make_private_folders(parent);
        if (::mkdir(folder.c_str(), FOLDER_MODE) == 0) return;
        err = errno;
        if (err == EEXIST && is_folder(folder)) return;
    }
    base::OSError::raise_errno(err, folder.string());
}

void make_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) return;
    make_private_folders(folder);
}

// Private from the first byte: a new log is never readable by others, even briefly.
constexpr unsigned LOG_FILE_MODE = 0600;

void restrict_file(const fs::path& path) {
    if (!on_windows()) ::chmod(path.c_str(), LOG_FILE_MODE);
}

// ---- The scrub ----

// Where the last scrub ended, kept beside the log, so that a start masks only what was
// written since: a launch costs the same however long the log has grown. The mark names
// the masker that scrubbed (a masker that sees more scrubs whole again what an older one
// passed), the file (device and inode), the offset just behind the last whole line
// scrubbed, and a hash of the bytes before that offset; a log that shrank, was replaced or
// was rewritten there fails the check and is scrubbed whole again. This build's writers
// move the mark past each entry they append right at it: their entries are masked already.
struct Mark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::string hash;
};

constexpr std::uint64_t MARK_WINDOW = 4096;

fs::path mark_path(const fs::path& log) { return log.parent_path() / (log.filename().string() + ".scrubbed"); }

// Bytes [from, to) of the open log; throws when they cannot all be read.
std::string read_range(int fd, std::uint64_t from, std::uint64_t to) {
    std::string bytes(to - from, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) base::OSError::raise_errno(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::string window_hash(std::string_view bytes_before) {
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_before.size(), MARK_WINDOW));
    return base::hash::sha256_hex(bytes_before.substr(bytes_before.size() - window));
}

std::string window_hash(int fd, std::uint64_t offset) {
    return window_hash(read_range(fd, offset - std::min(offset, MARK_WINDOW), offset));
}

// The mark's own form, then the masker's version.
constexpr std::string_view MARK_FORM = "2";

// A mark is some 100 bytes; anything much larger is not one.
constexpr std::size_t MAX_MARK_BYTES = 4096;

// Only a small regular file is read, never through a link and never waiting: whatever
// else stands at the path (a FIFO, a device, a link to a huge file) would hold every
// start before its window, and a mark read through a link could name another log's
// offset. Anything that is no mark means none: the log is scrubbed whole.
std::optional<Mark> read_mark(const fs::path& file) {
    std::string text;
    try {
        text = platform::read_regular_file(file, MAX_MARK_BYTES, platform::Links::Refuse);
    } catch (...) {
        return std::nullopt;
    }
    std::istringstream in(text);
    std::string form, masker;
    Mark mark;
    if (!(in >> form >> masker >> mark.device >> mark.inode >> mark.offset >> mark.hash) || form != MARK_FORM ||
        masker != core::logsafe::MASKER_VERSION) {
        return std::nullopt;
    }
    return mark;
}

std::string mark_text(const Mark& mark) {
    return std::string(MARK_FORM) + " " + std::string(core::logsafe::MASKER_VERSION) + " " +
           std::to_string(mark.device) + " " + std::to_string(mark.inode) + " " + std::to_string(mark.offset) + " " +
           mark.hash + "\n";
}

// A mark that cannot be written only costs the next start a whole scrub.
void write_mark(const fs::path& file, const Mark& mark) {
    try {
        base::files::write_replace(file, mark_text(mark), LOG_FILE_MODE);
    } catch (...) {
    }
}

// The writers' move of the mark, once per entry: rewritten in place, without the temporary
// file and the two flushes of a replace. A mark torn by a crash reads as none, which only
// costs a whole scrub.
void rewrite_mark(const fs::path& file, const Mark& mark) {
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOG_FILE_MODE));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::ftruncate(fd.get(), 0) != 0) return;
    const std::string text = mark_text(mark);
    if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) (void)::ftruncate(fd.get(), 0);
}

// Called under the log's lock once an entry of `size` bytes stands at `offset` of the log
// open at `fd`: when the mark ends right where the entry begins, it moves behind the entry.
void mark_past_entry(const fs::path& path, int fd, std::uint64_t offset, std::uint64_t size) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return;
    // The hash needs the log's bytes; the writer's descriptor only writes.
    base::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!reader || ::fstat(reader.get(), &opened) != 0 || opened.st_dev != held.st_dev || opened.st_ino != held.st_ino) {
        return;
    }
    const fs::path mark_file = mark_path(path);
    if (offset > 0) {
        const std::optional<Mark> mark = read_mark(mark_file);
        if (!mark || mark->device != held.st_dev || mark->inode != held.st_ino || mark->offset != offset ||
            window_hash(reader.get(), offset) != mark->hash) {
            return;
        }
    }
    rewrite_mark(mark_file, {static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino),
                             offset + size, window_hash(reader.get(), offset + size)});
}

// This build's writers never write a line much longer than an entry keeps: a longer one
// came from elsewhere, and is cut as the writers cut an entry, its head masked as if the
// value the cut runs into went on. Twice an entry, so that a written entry (stamp, tag
// and cut note around a kept head) is never cut again.
constexpr std::size_t LONG_LINE_BYTES = 2 * core::logsafe::MAX_ENTRY_BYTES;

std::string mask_line(std::string_view line) {
    if (line.size() <= LONG_LINE_BYTES) return core::logsafe::redact_encoded(line);
    const bool ended = line.back() == '\n';
    if (ended) line.remove_suffix(1);
    return core::logsafe::redact_entry(line) + (ended ? "\n" : "");
}

// Line by line, so that only a line hiding a percent-encoded secret comes back decoded;
// the others stay as they were written.
std::string mask_lines(std::string_view bytes) {
    std::string windows_text;
    if (on_windows()) {
        windows_text = universal_newlines(bytes);
        bytes = windows_text;
    }
    std::string masked;
    masked.reserve(bytes.size());
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        masked += mask_line(bytes.substr(start, end - start));
        start = end;
    }
    return text_mode(std::move(masked));
}

std::uint64_t whole_lines(std::string_view bytes) {
    const std::size_t last = bytes.rfind('\n');
    return last == std::string_view::npos ? 0 : last + 1;
}

enum class Scrub { Done, Replaced };

Scrub scrub_once(const fs::path& path) {
    // Never waiting: a FIFO or a device at the path would hold the start for good.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Scrub::Done;  // no log, or none we may read
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return Scrub::Done;
    if (!S_ISREG(opened.st_mode)) {
        say_not_a_file(path);
        return Scrub::Done;
    }
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    const fs::path mark_file = mark_path(path);
    std::uint64_t start = 0;
    if (const std::optional<Mark> mark = read_mark(mark_file);
        mark && mark->device == opened.st_dev && mark->inode == opened.st_ino && mark->offset <= size &&
        window_hash(fd.get(), mark->offset) == mark->hash) {
        start = mark->offset;
    }
    const std::string tail = read_range(fd.get(), start, size);
    if (!base::unicode::is_valid_utf8(tail)) return Scrub::Done;
    const std::uint64_t whole = whole_lines(tail);
    const std::string_view lines = std::string_view(tail).substr(0, whole);
    std::string masked = mask_lines(lines);
    if (masked == lines) {
        // Nothing new since the mark: it stands, and a start writes nothing at all.
        if (whole > 0) {
            write_mark(mark_file, {opened.st_dev, opened.st_ino, start + whole, window_hash(fd.get(), start + whole)});
        }
        return Scrub::Done;
    }
    // Something to mask: the file is replaced whole, so that a crash leaves either the old
    // log or the masked one, never a half-masked value. The program's writers append under
    // this lock and, once they have it, go to whatever file then stands at the path, so no
    // entry is written into the file being replaced. Another launch's scrub may have
    // replaced it first: then this one starts again on the new file.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return Scrub::Replaced;
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return Scrub::Done;
    // What was written since the read, and a last line that was not whole then.
    const std::string rest = read_range(fd.get(), start + whole, static_cast<std::uint64_t>(now.st_size));
    if (!base::unicode::is_valid_utf8(rest)) return Scrub::Done;
    std::string content = read_range(fd.get(), 0, start);
    content += masked;
    content += mask_lines(rest);
    // Entries are appended through a linked log; the replace must land on the file they
    // went to, not swap the link for a copy and leave the tokens behind.
    const fs::path real = fs::canonical(path);
    base::files::write_replace(real, content, LOG_FILE_MODE);
    restrict_file(real);
    struct stat written {};
    if (::stat(real.c_str(), &written) == 0) {
        const std::uint64_t end = whole_lines(content);
        write_mark(mark_file, {written.st_dev, written.st_ino, end, window_hash(std::string_view(content).substr(0, end))});
    }
    return Scrub::Done;
}

// Whether entries may go to the log at `path`: a missing one is made, a regular file
// (through a link too) takes them; anything else (a FIFO would hold the writer until a
// reader comes) gets none.
bool takes_entries(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// Whether the entry was appended; throws what the append throws.
bool append(const fs::path& path, const std::string& bytes) {
    if (!takes_entries(path)) return false;
    base::files::append_entry(path, bytes, LOG_FILE_MODE,
                              [&](int fd, std::uint64_t offset) { mark_past_entry(path, fd, offset, bytes.size()); });
    return true;
}

}  // namespace

fs::path prepared_diag_log_path() {
    fs::path path = core::paths::diag_log_path();
    make_folder(path);
    if (!on_windows() && !path.parent_path().empty()) ::chmod(path.parent_path().c_str(), 0700);
    return path;
}

void diag(std::string_view msg) {
    // Secrets may arrive percent-encoded, at any depth (a link re-encoded by redirects).
    // Bytes that are not UTF-8 (a raw command-line argument, say) become U+FFFD: written
    // as they are, they would make the whole file undecodable, and every later scrub
    // would refuse the log and stop masking it.
    const std::string redacted = core::logsafe::redact_entry(msg);
    try {
        fs::path path = prepared_diag_log_path();
        if (append(path, entry("", redacted))) restrict_file(path);
    } catch (...) {
        // A lost entry must never stop the program; there is no other sink.
    }
}

void scrub_existing_log() {
    try {
        const fs::path path = prepared_diag_log_path();
        // A second launch's scrub that replaced the log first is the only reason to go again.
        for (int attempt = 0; attempt < 3 && scrub_once(path) == Scrub::Replaced; ++attempt) {
        }
    } catch (...) {
        // The scrub must never stop start-up; the log is then left as it was.
    }
}

kit::Logger::HandlerId route_window_kit_logs() {
    return kit::logger().add_handler([](const kit::LogRecord& record) {
        try {
            std::string msg(kit::LOG_TAG);
            msg += kit::level_name(record.level);
            msg += ' ';
            msg += record.message;
            if (record.error) {
                std::string_view error = *record.error;
                if (!error.empty() && error.back() == '\n') error.remove_suffix(1);
                msg += '\n';
                msg += error;
            }
            diag(msg);
        } catch (...) {
            // The kit's logging must never raise into the kit.
        }
    });
}

void tagged_log(std::string_view tag, std::string_view msg) {
    const std::string redacted = core::logsafe::redact_entry(msg);
    std::string line(tag);
    line += redacted;
    line += '\n';
    try {
        write_without_sigpipe(STDOUT_FILENO, text_mode(std::move(line)));
    } catch (...) {
        // Standard output may be closed (a desktop launch); the log below still counts.
    }
    try {
        fs::path path = core::paths::diag_log_path();
        make_folder(path);
        append(path, entry(tag, redacted));
    } catch (...) {
        // A lost entry must never stop the caller.
    }
}

}  // namespace core::diag_log
