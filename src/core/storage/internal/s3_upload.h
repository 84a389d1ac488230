#pragma once
// Test seams of core::storage::s3_upload: the CPU measurement, the core-count sources, and
// the file read with the memory it reads into.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace core::storage::s3_upload::detail {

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

// Memory for one upload's file bytes, left uninitialised. It is taken from the process's
// pool of buffers that earlier uploads left, when there is one, and goes back there when it
// goes away; the pool is released when the last buffer in use goes away, that is when the
// uploads stop. A reused buffer still holds an earlier file's bytes: only what a read put
// there may be sent.
class FileBytes {
public:
    explicit FileBytes(std::size_t capacity);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    char* data() { return static_cast<char*>(data_); }
    std::size_t capacity() const { return capacity_; }
    // Grows to at least `capacity`, keeping the bytes.
    void reserve(std::size_t capacity);

private:
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Reads the file behind `fd` from its start to its end into `bytes` and returns the byte
// count. `status_size`, the size fstat gave, only sizes the work: the file may have grown or
// shrunk since, and what counts is what the reads find.
std::size_t read_whole(int fd, FileBytes& bytes, std::size_t status_size);

// Bytes the pool holds for later uploads.
std::size_t pooled_bytes();

}  // namespace core::storage::s3_upload::detail
