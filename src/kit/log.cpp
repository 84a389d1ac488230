#include "kit/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace kit {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
    }
    return "INFO";
}

Logger::Logger(std::string name, Level level) : name_(std::move(name)), level_(level) {}

Level Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void Logger::set_level(Level level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

bool Logger::enabled_for(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(this->level());
}

Logger::HandlerId Logger::add_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    HandlerId id = next_id_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void Logger::remove_handler(HandlerId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

void Logger::log(Level level, std::string message, std::optional<std::string> error) {
    if (!enabled_for(level)) return;
    LogRecord record{name_, level, std::move(message), std::move(error)};
    std::vector<std::pair<HandlerId, Handler>> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    std::lock_guard emit_lock(emit_mutex_);
    for (auto& [id, handler] : handlers) {
        try {
            handler(record);
        } catch (...) {
            // A failing handler must not break the caller's logging.
        }
    }
}

namespace {

struct StderrRedactor {
    std::mutex mutex;
    Redactor redactor;
};

StderrRedactor& stderr_redactor() {
    static StderrRedactor* r = new StderrRedactor;  // never destroyed, like the logger
    return *r;
}

std::string redact_for_stderr(std::string_view text) {
    Redactor redactor;
    {
        StderrRedactor& r = stderr_redactor();
        std::lock_guard lock(r.mutex);
        redactor = r.redactor;
    }
    if (!redactor) return mask_query_values(text);
    try {
        return redactor(text);
    } catch (...) {
        return mask_query_values(text);  // a failing redactor must not let the text through
    }
}

// Standard error may be a pipe whose reader is gone; a write to it raises SIGPIPE, whose
// default action ends the program. MSG_NOSIGNAL exists for sockets only, so this thread
// holds SIGPIPE back around the write and takes the one the write raised, if any, before
// letting signals through again.
void write_to_stderr(std::string_view text) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &old) != 0) return;
    sigset_t pending;
    sigemptyset(&pending);
    bool already_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    bool broken_pipe = false;
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_pipe = n < 0 && errno == EPIPE;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (broken_pipe && !already_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

std::string mask_query_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_query = false;  // past the current word's first "?" or "#"
    bool in_value = false;  // inside a value being masked
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (blank) {
            in_query = in_value = false;
        } else if (in_value) {
            if (c != '&' && c != '#' && c != ';') continue;
            in_value = false;
        } else if (in_query && c == '=') {
            out += "=***";
            in_value = true;
            continue;
        } else if (c == '?' || c == '#') {
            in_query = true;
        }
        out += c;
    }
    return out;
}

std::string masked(std::string_view text) { return redact_for_stderr(text); }

void set_stderr_redactor(Redactor redactor) {
    StderrRedactor& r = stderr_redactor();
    std::lock_guard lock(r.mutex);
    r.redactor = std::move(redactor);
}

Logger& logger() {
    // Never destroyed: kit threads may still log while the process ends.
    static Logger* kit_logger = [] {
        auto* l = new Logger("kit");
        l->add_handler([](const LogRecord& r) {
            std::string line = "[kit] ";
            line += level_name(r.level);
            line += ' ';
            line += r.message;
            if (r.error) {
                line += '\n';
                line += *r.error;
            }
            line += '\n';
            write_to_stderr(redact_for_stderr(line));
        });
        return l;
    }();
    return *kit_logger;
}

}  // namespace kit
