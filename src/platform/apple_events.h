#pragma once
// The few macOS application services that sign-in callbacks need: the shared application
// object (without it the process receives no "get URL" Apple Event), a handler for the
// 'GURL' event, and the main thread's run loop pumped for a limited time. The callback
// code is written once against this interface; tests drive it with a fake source, and the
// real one exists on macOS only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::apple_events {

// Event class and event ID of "get URL" ('GURL', read big-endian), and the keyword of
// its direct-object parameter ('----').
inline constexpr unsigned GET_URL_CODE = 0x4755524C;
inline constexpr unsigned DIRECT_OBJECT_KEYWORD = 0x2D2D2D2D;

// One received 'GURL' event.
class GetUrlEvent {
public:
    virtual ~GetUrlEvent() = default;
    // The text of the direct-object parameter; nothing when the event has none.
    virtual std::optional<std::string> direct_object_text() const = 0;
};

class Source {
public:
    using Handler = std::function<void(const GetUrlEvent&)>;

    virtual ~Source() = default;
    // Creates the shared application object without running it, opening a window or
    // changing the Dock.
    virtual void create_shared_application() = 0;
    // Installs `handler` for 'GURL'/'GURL' with the shared Apple Event manager; it runs on
    // the main thread for each event, for the life of the process. Throws when the
    // registration cannot be made.
    virtual void install_get_url_handler(Handler handler) = 0;
    // Runs the current thread's run loop once in the default mode, returning after at
    // most `limit_seconds` (sooner when it handled an input source).
    virtual void run_loop_once(double limit_seconds) = 0;
};

// The system's source on macOS; nothing on every other system.
std::unique_ptr<Source> make_system_source();

}  // namespace platform::apple_events
