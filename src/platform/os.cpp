/*
 * Chooses the Os the program branches on: it is fixed at compile time unless a test stores another
 * through an atomic override. It also keeps the command line in one process-wide store guarded by
 * a mutex. data_file_dirs combines argument 0 from that store with the /proc/self/exe link, so
 * set_command_line must run first, or only the executable's folder comes back.
 */
#include "platform/os.h"

#include "platform/internal/os.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <filesystem>

namespace platform {
namespace {

Os real_os() {
#if defined(__APPLE__)
    return Os::MacOS;
#elif defined(_WIN32)
    return Os::Windows;
#elif defined(__linux__)
    return Os::Linux;
#else
    return Os::Other;
#endif
}

// -1: the real system.
std::atomic<int> selected_os{-1};

// A function-local static is built on first use, so no order of static initialisation can reach an
// unbuilt mutex.
std::mutex& command_line_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& command_line_store() {
    static auto* args = new std::vector<std::string>();  // never destroyed: read by late threads
    return *args;
}

}  // namespace

Os os() {
    int selected = selected_os.load();
    // Any negative value means no override; other values are enumerator indices cast back.
    return selected < 0 ? real_os() : static_cast<Os>(selected);
}

std::string os_name() {
    switch (os()) {
        case Os::Linux: return "Linux";
        case Os::MacOS: return "Darwin";
        case Os::Windows: return "Windows";
        case Os::Other: break;
    }
    return "Other";
}

void set_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    // A null argument is kept as an empty string, so the argument count stays the same.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    set_command_line(std::move(args));
}

void set_command_line(std::vector<std::string> args) {
    std::lock_guard lock(command_line_mutex());
    command_line_store() = std::move(args);
}

std::vector<std::string> command_line() {
    std::lock_guard lock(command_line_mutex());
    // A copy is returned, so the caller reads it after the lock is released.
    return command_line_store();
}

std::string executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any failure, such as /proc not being mounted, yields the empty string that data_file_dirs
    // treats as unknown.
    return ec ? std::string() : p.string();
}

std::vector<std::filesystem::path> data_file_dirs() {
    namespace fs = std::filesystem;
    const std::string executable = executable_path();
    if (executable.empty()) return {};
    std::vector<fs::path> dirs;
    const std::vector<std::string> args = command_line();
    if (!args.empty() && !args.front().empty()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(args.front(), ec);
        const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
        // equivalent compares file identity, not spelling; any error on the way leaves argument
        // 0's folder out.
        if (!ec && fs::equivalent(resolved, executable, ec) && !ec) dirs.push_back(resolved.parent_path());
    }
    dirs.push_back(fs::path(executable).parent_path());
    return dirs;
}

namespace detail {

void set_os_for_tests(std::optional<Os> selected) {
    selected_os.store(selected ? static_cast<int>(*selected) : -1);
}

}  // namespace detail

}  // namespace platform
