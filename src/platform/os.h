#pragma once
// The operating system the program branches on, and the process's own command line.
// Tests select the macOS and Windows branches here, so they run against stand-ins.
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Os { Linux, MacOS, Windows, Other };

// The system the process runs on, unless a test selected another.
Os os();
// The system's name as it calls itself: "Linux", "Darwin", "Windows".
std::string os_name();
// Tests only: pretend to run on `os` (nothing: the real one again).
void set_os_for_tests(std::optional<Os> os);

// The command line as main() received it (argument 0 first). Empty until recorded.
void set_command_line(int argc, char** argv);
void set_command_line(std::vector<std::string> args);
std::vector<std::string> command_line();

// The running executable, links resolved (/proc/self/exe).
std::string executable_path();

}  // namespace platform
