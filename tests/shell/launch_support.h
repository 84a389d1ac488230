#pragma once
// What the tests that launch the built program share: where it and its helper tools are,
// and the shell piece that plays a running instance.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace launch_support {

inline const std::filesystem::path BUILD = TAVLIN_BINARY_DIR;
inline const std::filesystem::path PROGRAM = BUILD / "Tavlin";
inline const std::filesystem::path NETNS_RUN = BUILD / "tests" / "netns_run";
inline const std::filesystem::path CLOSE_WINDOW = BUILD / "tests" / "close_window";
inline const std::filesystem::path EXIT_PROBE = BUILD / "tests" / "exit_probe.so";

// Watches how every launch of the program in a scenario ends: the environment below
// preloads the exit probe (tools/exit_probe.cpp) into the scenario's processes, and a
// process of the program that ends through exit handlers (a return from main, exit()),
// where static destructors run under whatever threads still live, leaves its id in the
// marker file. The sanitizers' own check that their runtime comes first gives way to the
// preloaded probe.
class ExitWatch {
public:
    explicit ExitWatch(std::filesystem::path marker) : marker_(std::move(marker)) {}

    std::vector<std::string> env() const {
        std::string asan = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0')
            asan = std::string(given) + ":" + asan;
        return {"LD_PRELOAD=" + EXIT_PROBE.string(), "TAVLIN_EXIT_PROBE=" + marker_.string(), "ASAN_OPTIONS=" + asan};
    }

    // The ids of the launches that ended through exit handlers since the last call (one a
    // line; empty when every launch ended at once, as it must).
    std::string take() const {
        std::string ids = base::files::try_read_all(marker_).value_or("");
        std::error_code ec;
        std::filesystem::remove(marker_, ec);
        return ids;
    }

private:
    std::filesystem::path marker_;
};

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
