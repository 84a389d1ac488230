#pragma once
// Every status the program ends with, and the one way it ends. Nothing returns from main:
// every road of the start-up ends here (shell/startup.cpp), the update ends here once it has
// handed over to the new build or the installer (core/update/), and losing the X display
// ends here from Xlib's handler (shell/display_lost.cpp). A forked helper that cannot start
// its command ends with 127, as a shell does: that is the child's status, not the program's.
namespace core::exit_status {

// The launch did what it came for: the window closed, a sign-in callback was forwarded,
// another instance runs, an update was handed over.
inline constexpr int OK = 0;
// The launch failed: start-up raised, an update could not be applied, the display went away.
inline constexpr int FAILED = 1;

// Flushes standard output and standard error, then ends the process at once: no exit
// handlers and no static destructors, which would run under the GUI loop's, the relay's and
// the bridge's live threads. Those two streams are the only buffered output the program
// has: the diagnostics log and every record are written with write(2) as they happen.
[[noreturn]] void end_now(int status);

}  // namespace core::exit_status
