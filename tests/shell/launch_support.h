#pragma once
// What the tests that launch the built program share: where it and its helper tools are,
// and the shell piece that plays a running instance.
#include <filesystem>
#include <string>

namespace launch_support {

inline const std::filesystem::path BUILD = TAVLIN_BINARY_DIR;
inline const std::filesystem::path PROGRAM = BUILD / "Tavlin";
inline const std::filesystem::path NETNS_RUN = BUILD / "tests" / "netns_run";
inline const std::filesystem::path CLOSE_WINDOW = BUILD / "tests" / "close_window";

// The first words of every scenario script: whatever the script started (the program and
// its web helpers, a server, a display) is ended when the script ends, however it ends. A
// step that gives up and exits early must not leave a process behind that holds the
// scenario's output open until the whole run's time-out, or a window on a shared display.
inline const std::string END_WHAT_THE_SCRIPT_STARTED = "trap 'trap \"\" TERM; kill 0 2>/dev/null' EXIT; ";

// Holds the single-instance lock port, as a running instance does, until the script ends
// it (kill $holder) or ends itself; returns once it is held. A hold for a fixed time ran
// out under launches that a busy machine made slow, and they stopped giving way.
inline const std::string HOLD_LOCK =
    "rm -f held; /usr/bin/python3 -c 'import signal,socket; s=socket.socket(); s.bind((\"127.0.0.1\",47311)); "
    "s.listen(); open(\"held\",\"w\").close(); signal.pause()' & holder=$!; "
    "i=0; while [ ! -e held ]; do i=$((i+1)); [ $i -gt 1200 ] && { echo 'the lock holder never held' >&2; exit 97; }; "
    "sleep 0.05; done; ";

}  // namespace launch_support
