#pragma once
// Test seams of core::storage::s3_upload: the CPU measurement and the core-count sources.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace core::storage::s3_upload::internal {

// System-wide CPU utilisation in percent (0 to 100, one decimal) over a blocking window
// of `seconds`, from the "cpu" line of /proc/stat.
double cpu_percent(double seconds);
// The same figure from two "cpu" lines of /proc/stat taken some time apart.
double busy_percent(const std::string& before, const std::string& after);

// Tests only: replaces the measurement the CPU gate takes (nothing: the real one again).
void set_cpu_sampler_for_tests(std::function<double()> sampler);

// Physical cores: distinct cores under a sysfs cpu folder (its cpuN/topology), else the
// distinct (physical id, core id) pairs of a cpuinfo file; nothing when neither tells.
std::optional<int> physical_cores(const std::filesystem::path& sys_cpu_dir, const std::filesystem::path& cpuinfo);
// The count cpu_core_count reports for what the system answered.
int choose_core_count(std::optional<int> physical, std::optional<int> logical);

}  // namespace core::storage::s3_upload::internal
