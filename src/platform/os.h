#pragma once
// The operating system the program branches on, and the process's own command line.
// Tests select another system through the seam in internal/os.h.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

enum class Os { Linux, MacOS, Windows, Other };

// The system the process runs on, unless a test selected another.
Os os();
// The system's name as it calls itself: "Linux", "Darwin", "Windows".
std::string os_name();

// The command line as main() received it (argument 0 first). Empty until recorded.
void set_command_line(int argc, char** argv);
void set_command_line(std::vector<std::string> args);
std::vector<std::string> command_line();

// The running executable, links resolved (/proc/self/exe).
std::string executable_path();

// The folders the program's own data files are looked up in, in order: argument 0's folder,
// only when argument 0 names the running executable itself (started by bare name through
// PATH, argument 0 would resolve against the current folder, and whatever data file lies
// there would be read), then the executable's folder. Empty when the executable is unknown.
std::vector<std::filesystem::path> data_file_dirs();

}  // namespace platform
