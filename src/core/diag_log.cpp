#include "core/diag_log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/unicode.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "platform/os.h"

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
        base::files::append_entry(path, entry("", redacted), LOG_FILE_MODE);
        restrict_file(path);
    } catch (...) {
        // A lost entry must never stop the program; there is no other sink.
    }
}

void scrub_existing_log() {
    try {
        fs::path path = prepared_diag_log_path();
        std::optional<std::string> bytes = base::files::try_read_all(path);
        if (!bytes || !base::unicode::is_valid_utf8(*bytes)) return;
        std::string text = on_windows() ? universal_newlines(*bytes) : std::move(*bytes);
        // Line by line, so that only a line hiding a percent-encoded secret comes back
        // decoded; the others stay as an older build wrote them.
        std::string redacted;
        redacted.reserve(text.size());
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            redacted += core::logsafe::redact_encoded(std::string_view(text).substr(start, end - start));
            start = end;
        }
        if (redacted == text) return;
        // Entries are appended through a linked log; the replace must land on the file
        // they went to, not swap the link for a copy and leave the tokens behind.
        const fs::path real = fs::canonical(path);
        base::files::write_replace(real, text_mode(std::move(redacted)), LOG_FILE_MODE);
        restrict_file(real);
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
        base::files::append_entry(path, entry(tag, redacted), LOG_FILE_MODE);
    } catch (...) {
        // A lost entry must never stop the caller.
    }
}

}  // namespace core::diag_log
