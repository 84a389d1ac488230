#include "kit/log.h"

#include <unistd.h>

#include <algorithm>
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
            ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
        });
        return l;
    }();
    return *kit_logger;
}

}  // namespace kit
