#pragma once
// The window kit's own logger: a named logger with levels and handlers. The start-up
// code copies its records into the diagnostics log by attaching a handler.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

struct LogRecord {
    std::string logger;                  // the logger's name
    Level level = Level::Info;
    std::string message;                 // arguments already filled in
    std::optional<std::string> error;    // description of an attached error, if any
};

class Logger {
public:
    using Handler = std::function<void(const LogRecord&)>;
    using HandlerId = std::size_t;

    explicit Logger(std::string name, Level level = Level::Info);

    const std::string& name() const { return name_; }
    Level level() const;
    void set_level(Level level);
    bool enabled_for(Level level) const;

    // Handlers are called one record at a time, in the order they were added; an
    // exception from a handler is swallowed so logging never raises into the kit.
    HandlerId add_handler(Handler handler);
    void remove_handler(HandlerId id);

    void log(Level level, std::string message, std::optional<std::string> error = std::nullopt);
    void debug(std::string message) { log(Level::Debug, std::move(message)); }
    void info(std::string message) { log(Level::Info, std::move(message)); }
    void warning(std::string message) { log(Level::Warning, std::move(message)); }
    void error(std::string message, std::optional<std::string> error = std::nullopt) {
        log(Level::Error, std::move(message), std::move(error));
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    Level level_;
    std::vector<std::pair<HandlerId, Handler>> handlers_;
    HandlerId next_id_ = 1;
    std::mutex emit_mutex_;  // one record at a time through the handlers
};

// The kit's logger, named "kit": INFO and above by default, DEBUG and above while the
// GUI loop runs in debug mode. It writes each record to standard error as well, masked
// (see set_stderr_redactor); a standard error that is a pipe nobody reads any more
// costs the record, never the process.
Logger& logger();

// What the kit's standard-error writer passes each record's text through before writing
// it, and what masked() applies: the program installs its own secret masking at start-up
// (the kit cannot know its secret names). Nothing: the kit's own default,
// mask_query_values.
using Redactor = std::function<std::string(std::string_view)>;
void set_stderr_redactor(Redactor redactor);

// An outside text (a page's path, a header, an error's message) as the installed redactor
// shows it. A log line passes such a text through here before it quotes it: the quoting's
// escapes ("\n" for a line break) would put a letter right before a secret's name.
std::string masked(std::string_view text);

// The default masking: in every blank-separated word of `text`, each value of a
// name=value pair after the word's first "?" or "#" (a URL's query and fragment) becomes
// "***". A refused navigation's URL may carry a sign-in token there.
std::string mask_query_values(std::string_view text);

// The kit's tag in copied records: its name in square brackets and one blank.
inline constexpr std::string_view LOG_TAG = "[kit] ";

}  // namespace kit
