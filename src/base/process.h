#pragma once
// Child processes. A child gets only descriptors 0-2; stdin is /dev/null.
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
};

// Runs argv[0] looked up on PATH. Throws FileNotFoundError when it cannot be found or
// started, OSError for other start failures.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace base::process
