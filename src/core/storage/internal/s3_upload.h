#pragma once
// Test seams of core::storage::s3_upload: the CPU measurement, the core-count sources, and
// the file read with the memory it reads into.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/event.h"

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
// goes away. The pool keeps no more idle than the buffers in use hold, so it is released
// when the last buffer in use goes away, that is when the uploads stop. A reused buffer
// still holds an earlier file's bytes: only what a read put there may be sent. Throws
// std::bad_alloc when the memory cannot be had.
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
// shrunk since, and what counts is what the reads find, never more than the file holds
// once the read is over. Nothing when `cancel` was set before the read ended: the read
// stops within one block of it, its readers done before the return.
std::optional<std::size_t> read_whole(int fd, FileBytes& bytes, std::size_t status_size,
                                      const base::Event* cancel = nullptr);
// Tests only: runs between the last read of read_whole and its look at the file's size
// (nothing: no hook), so a test can change the file at that moment.
void set_after_read_hook_for_tests(std::function<void(int fd)> hook);
// Tests only: runs on the reading thread after each block a read of read_whole took, with
// its byte count (nothing: no hook), so a test can act while the read is under way.
void set_block_read_hook_for_tests(std::function<void(std::size_t bytes)> hook);

// Bytes the pool holds for later uploads.
std::size_t pooled_bytes();
// Bytes mapped for upload buffers: those in use and those the pool holds.
std::size_t mapped_bytes();
// Tests only: makes every mapping of a buffer (fresh, grown or shrunk) for which `refuse`
// answers true fail as when memory runs out (nothing: none refused).
void set_buffer_refusal_for_tests(std::function<bool(std::size_t bytes)> refuse);

}  // namespace core::storage::s3_upload::detail
