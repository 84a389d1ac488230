#pragma once
// Child processes. A child gets only descriptors 0-2; stdin is /dev/null. It leads a process
// group of its own and starts with default signal handling (SIGPIPE included) and an empty
// signal mask, whatever this process set for itself.
#include <optional>
#include <string>
#include <vector>

namespace base::process {

struct RunResult {
    int exit_code = -1;        // exit status, or -signal when killed by a signal
    bool timed_out = false;    // killed after the time-out
    std::string out;           // standard output
    std::string err;           // standard error
};

struct RunOptions {
    std::optional<double> timeout_seconds{};  // killed (SIGKILL, whole process group) after this
    bool capture_output = true;
    std::optional<std::string> cwd{};
    // The child leads a new session (no controlling terminal), so it outlives a terminal
    // that this process was started from.
    bool new_session = false;
};

// Runs argv[0] looked up on PATH. Throws FileNotFoundError when it (or the cwd) cannot be
// found, PermissionError when it may not be run, OSError for other start failures,
// ValueError for an empty argv. Output is read as it comes, so a child that writes much to
// both streams never blocks; after a time-out what was written before the kill is kept.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace base::process
