#pragma once
// Mounted partitions and their disk usage, as the drive list needs them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::mounts {

struct Partition {
    std::string device;
    std::string mountpoint;
    std::string fstype;
    std::string opts;  // the mount options as one text
};

struct Usage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent = 0.0;  // used / (used + free), in percent to one decimal
};

// The mounted partitions of physical devices, in mount-table order. Throws OSError when
// the mount table cannot be read.
std::vector<Partition> physical_partitions();

// Usage of the file system mounted at `mountpoint`. Throws the fitting OSError.
Usage usage(const std::string& mountpoint);

// The system-information source behind the two calls above. Tests script it to run the
// branches of systems this build does not run on (the drive-letter world of Windows).
struct Source {
    std::function<std::vector<Partition>()> partitions;
    std::function<Usage(const std::string& mountpoint)> usage;
};
// Tests only: replace the source (nothing: the real one again).
void set_source_for_tests(std::optional<Source> source);

}  // namespace platform::mounts
