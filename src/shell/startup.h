#pragma once
// The start-up sequence: which one of the launch's outcomes happens (apply an update file,
// forward a sign-in callback, give way to the running instance, hand over to the update
// flow, run the main window, or the fatal path), and the exit status each ends with. The
// statuses themselves, and the one way to end, are in core/exit_status.h, which the update
// and the display's loss end the process with too.
// Everything here runs on the main thread.
#include <optional>
#include <string>
#include <vector>

namespace shell::startup {

// The argument probes over the arguments after the program path.
// The argument right after the first "--apply-update", verbatim.
std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args);
// The first "signinwithapple://" argument, unchanged.
std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args);
// A "pelmo://app-open" argument as given and in its normalised form: the form decides
// what the link is and is what this launch delivers; the argument as given is what goes
// to a running instance, which normalises it itself.
struct AppOpenLink {
    std::string received;
    std::string normalised;
};
// The first "pelmo://app-open" argument whose normalised form lacks "oid=" (a Google
// sign-in result) / holds it (a password-reset link).
std::optional<AppOpenLink> pending_google_callback_url(const std::vector<std::string>& args);
std::optional<AppOpenLink> pending_reset_password_url(const std::vector<std::string>& args);

// Whether the GUI loop runs in debug mode: TAVLIN_DEBUG is exactly "1".
bool debug_requested();

// The start line: the argument list, the runtime, the platform and whether this is a
// packaged build.
std::string start_line(const std::vector<std::string>& argv);

// The whole sequence; argv as main() received it. Every road ends the process through
// core::exit_status::end_now, never by returning: the callback relay, the GUI loop and the
// bridge's threads may still run, and a return from main would run static destructors
// under them.
[[noreturn]] void run(int argc, char** argv);

}  // namespace shell::startup
