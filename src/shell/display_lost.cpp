#include "shell/display_lost.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <string>

#include "core/diag_log.h"
#include "core/exit_status.h"
#include "core/logsafe.h"

namespace shell {
namespace {

// Xlib calls this once the connection is gone; it must not return (Xlib would then end
// the process itself, and the toolkit's handler, which this replaces, ends it silently).
int on_display_lost(Display* display) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    const std::string line =
        "the connection to the display" + (name && *name ? " " + std::string(name) : std::string()) +
        " was lost \u2014 exiting";
    core::diag_log::diag(line);
    const std::string shown = core::logsafe::redact_encoded(line) + "\n";
    std::fflush(stdout);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    core::exit_status::end_now(core::exit_status::FAILED);
}

}  // namespace

void say_when_the_display_is_lost() { XSetIOErrorHandler(&on_display_lost); }

}  // namespace shell
