#include "core/storage/s3_upload.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <chrono>
#include <optional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "core/storage/drives.h"
#include "core/storage/internal/s3_upload.h"
#include "platform/drive_file.h"
#include "platform/https.h"

namespace core::storage::s3_upload {
namespace {

namespace fs = std::filesystem;
namespace https = platform::https;

constexpr const char* NOT_A_DRIVE_FILE = "path is not a regular file on an external drive";
constexpr double CPU_SAMPLE_SECONDS = 0.2;
constexpr auto CPU_WAIT = std::chrono::milliseconds(500);
// Longest wait for connecting and for any single send or receive of the upload.
constexpr double SOCKET_TIMEOUT = 1200;
// The body is pulled in blocks of this size, each handed to TLS in one write. A cancel is
// tested at every block and, while a block is being sent, every few milliseconds besides.
// Blocks up to 1 MiB measured no cheaper per byte; at 64 KiB libcurl's upload buffer,
// which each block is copied into, stays in the cache until TLS encrypts it, and eight
// uploads at a time hold half a MiB of such buffers rather than 8 MiB.
constexpr std::size_t BODY_BLOCK = std::size_t(64) << 10;

base::Json failed(const std::string& reason) { return base::Json{{"ok", false}, {"reason", reason}}; }

// ---------------------------------------------------------------- CPU gate

std::mutex& sampler_mutex() {
    static std::mutex m;
    return m;
}
std::function<double()>& sampler_slot() {
    static std::function<double()> f;
    return f;
}

std::function<void(int)>& after_read_slot() {
    static std::function<void(int)> f;
    return f;
}

std::function<void(std::size_t)>& block_read_slot() {
    static std::function<void(std::size_t)> f;
    return f;
}

double measure_cpu() {
    std::function<double()> sampler;
    {
        std::lock_guard lock(sampler_mutex());
        sampler = sampler_slot();
    }
    return sampler ? sampler() : detail::cpu_percent(CPU_SAMPLE_SECONDS);
}

// measure > limit, where a limit that is no number cannot be compared at all.
bool above_limit(double measure, const base::Json& limit) {
    if (limit.is_boolean()) return measure > (limit.get<bool>() ? 1.0 : 0.0);
    if (limit.is_number_unsigned()) return measure > double(limit.get<std::uint64_t>());
    if (limit.is_number_integer()) return measure > double(limit.get<std::int64_t>());
    if (limit.is_number_float()) return measure > limit.get<double>();
    throw base::TypeError("'>' not supported between instances of 'float' and '" + base::json::type_name(limit) +
                          "'");
}

std::vector<std::string> gate_roots(const base::Json& allowed_roots) {
    std::vector<std::string> roots;
    if (!allowed_roots.is_array()) return roots;
    // A root that is no text can never hold a path; it is skipped like a root that is gone.
    for (const auto& r : allowed_roots)
        if (r.is_string()) roots.push_back(r.get<std::string>());
    return roots;
}

bool is_https_url(const std::string& url) {
    static constexpr std::string_view SCHEME = "https://";
    if (url.size() < SCHEME.size()) return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != SCHEME[i]) return false;
    return true;
}

// Steps from the open to the answer; every error here becomes the reason.
base::Json send_file(const std::string& safe_path, const base::Json& presigned_url, const base::Event& cancel_event) {
    auto file = platform::open_drive_file(safe_path);
    // The descriptor itself must be a regular file: a folder swapped in after the gate.
    if (!file) return failed(NOT_A_DRIVE_FILE);
    // One byte of room beyond the size, so the read that finds the end needs no growth.
    detail::FileBytes bytes(std::size_t(file->size) + 1);
    const auto read = detail::read_whole(file->fd.get(), bytes, std::size_t(file->size), &cancel_event);
    if (!read) return failed("cancelled");
    const std::size_t size = *read;
    // The file is closed before any network activity.
    if (int err = file->fd.close(); err != 0) base::OSError::raise_errno(err);

    if (!presigned_url.is_string()) return failed("the upload URL is not text");
    const std::string url = presigned_url.get<std::string>();
    // A page-supplied URL must never reach a file or another scheme: https or nothing.
    if (!is_https_url(url)) return failed("unsupported URL: only https URLs are accepted");

    https::PutRequest request;
    request.url = url;
    request.content_type = "application/octet-stream";
    request.body = std::string_view(bytes.data(), size);
    request.cancel = &cancel_event;
    request.socket_timeout = SOCKET_TIMEOUT;
    request.block_size = BODY_BLOCK;
    https::PutResult result = https::put(request);
    switch (result.outcome) {
        case https::PutResult::Outcome::Sent: return base::Json{{"ok", true}};
        case https::PutResult::Outcome::Cancelled: return failed("cancelled");
        case https::PutResult::Outcome::Failed: break;
    }
    return failed(result.error);
}

// ---------------------------------------------------------------- /proc/stat

struct CpuTimes {
    unsigned long long total = 0;
    unsigned long long idle = 0;
};

CpuTimes parse_cpu_line(const std::string& line) {
    std::istringstream in(line);
    std::string label;
    in >> label;
    if (label != "cpu") throw base::RuntimeError("unexpected CPU statistics line: " + line);
    std::vector<unsigned long long> f;
    unsigned long long v = 0;
    while (in >> v) f.push_back(v);
    if (f.size() < 4) throw base::RuntimeError("unexpected CPU statistics line: " + line);
    CpuTimes t;
    for (auto x : f) t.total += x;
    // guest and guest_nice are already counted in user and nice.
    if (f.size() >= 9) t.total -= f[8];
    if (f.size() >= 10) t.total -= f[9];
    t.idle = f[3] + (f.size() >= 5 ? f[4] : 0);  // idle + iowait
    return t;
}

std::string read_cpu_line() {
    std::ifstream in("/proc/stat");
    std::string line;
    if (!in || !std::getline(in, line)) base::OSError::raise_errno(errno ? errno : EIO, "/proc/stat");
    return line;
}

// ---------------------------------------------------------------- buffer pool

// Buffers that finished uploads left, for the uploads still to come. A page uploading a
// batch runs several uploads at a time, one after another; fresh memory for each would be
// faulted in and zeroed by the kernel page by page, which costs more than reading the file.
// What lies idle never outweighs what the running uploads hold, so the memory mapped for
// uploads stays within twice what they use, whatever the mix of sizes, and is all
// released when the last upload ends.
struct BufferPool {
    std::mutex mutex;
    std::size_t in_use = 0;
    std::size_t in_use_bytes = 0;
    std::size_t idle_bytes = 0;
    // (address, capacity). Room for every buffer in use is reserved when it is taken, so
    // giving one back never allocates: a give-back cannot fail, in a destructor or after a
    // failed allocation alike.
    std::vector<std::pair<void*, std::size_t>> idle;
    // Tests only: refuses the mapping of `bytes`.
    std::function<bool(std::size_t)> refuse;
};

// Never destroyed: upload threads may still run while the process exits.
BufferPool& buffer_pool() {
    static BufferPool& pool = *new BufferPool;
    return pool;
}

std::size_t page_rounded(std::size_t n) {
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    n = std::max(n, page);
    return (n + page - 1) / page * page;
}

// Transparent huge pages come in this size on x86-64 and arm64 (4 KiB base pages).
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

// Fresh anonymous memory, aligned to a huge page and asked to be backed by huge pages where
// it spans them. Faulting in 200 MB a small page at a time (fifty thousand faults, each
// zeroing its page, four readers contending for the address space) cost more CPU than the
// whole transfer; huge pages make that a few hundred faults. Where the system must compact
// memory to find a huge page the fault waits for it, and where huge pages are off the
// advice changes nothing.
void* map_fresh(std::size_t bytes) {
    if (bytes < HUGE_PAGE) return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* p = ::mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (const std::size_t tail = start + bytes + HUGE_PAGE - (aligned + bytes); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// A buffer (or none) of an upload that ends goes back to the pool; idle buffers beyond what
// the running uploads hold are released, the largest first.
void give_back(void* data, std::size_t capacity) {
    BufferPool& pool = buffer_pool();
    {
        std::lock_guard lock(pool.mutex);
        --pool.in_use;
        pool.in_use_bytes -= capacity;
        if (data) {
            pool.idle.emplace_back(data, capacity);
            pool.idle_bytes += capacity;
        }
    }
    // One at a time, each unmapped outside the lock: no list of them to allocate.
    while (true) {
        std::pair<void*, std::size_t> largest{};
        {
            std::lock_guard lock(pool.mutex);
            if (pool.idle_bytes <= pool.in_use_bytes) return;
            auto it = std::max_element(pool.idle.begin(), pool.idle.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
            largest = *it;
            pool.idle.erase(it);
            pool.idle_bytes -= largest.second;
        }
        ::munmap(largest.first, largest.second);
    }
}

// Below this the file is read on the calling thread alone.
constexpr std::size_t PARALLEL_READ_FROM = std::size_t(32) << 20;
constexpr unsigned MAX_READERS = 4;
// No single read asks for more, and the cancel is looked at before each: the read of a large
// file stops within one block of a cancel. From a USB 2 drive (some 30 MB/s) that four
// readers share, 2 MiB is a quarter of a second; from the page cache, blocks this size cost
// nothing over one read of the whole.
constexpr std::size_t READ_BLOCK = std::size_t(2) << 20;

// What the readers of one file share: the cancel, and whether one of them has seen it.
class ReadStop {
public:
    explicit ReadStop(const base::Event* cancel) : cancel_(cancel) {
        std::lock_guard lock(sampler_mutex());
        block_read_ = block_read_slot();
    }
    // Whether to stop before the next block; once one reader has seen the cancel, all stop.
    bool stop() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (!cancel_ || !cancel_->is_set()) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void block_read(std::size_t n) const {
        if (block_read_) block_read_(n);
    }

private:
    const base::Event* cancel_;
    std::function<void(std::size_t)> block_read_;
    std::atomic<bool> stopped_{false};
};

// Reads from `used` to the end of the file, growing the buffer as needed; returns the new
// byte count, or nothing when the read stopped at the cancel.
std::optional<std::size_t> read_rest(int fd, detail::FileBytes& bytes, std::size_t used, ReadStop& stop) {
    while (true) {
        if (stop.stop()) return std::nullopt;
        if (used == bytes.capacity()) bytes.reserve(bytes.capacity() * 2);
        ssize_t n = ::pread(fd, bytes.data() + used, std::min(bytes.capacity() - used, READ_BLOCK), off_t(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            base::OSError::raise_errno(errno);
        }
        if (n == 0) return used;
        used += std::size_t(n);
        stop.block_read(std::size_t(n));
    }
}

// The size from fstat only sizes the buffer and splits the work (a file that grows
// meanwhile is read to its new end). Most of a large read is the kernel copying into the
// buffer; a few threads, each reading its own stretch, share that out over the cores. When a
// stretch ends early (the file shrank), the bytes up to there count and the read goes on
// from there, so the result is always one run of the file's bytes from its start.
std::optional<std::size_t> read_all_stretches(int fd, detail::FileBytes& bytes, std::size_t status_size,
                                              ReadStop& stop) {
    const unsigned readers = status_size < PARALLEL_READ_FROM
                                 ? 1u
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, MAX_READERS);
    if (readers == 1) return read_rest(fd, bytes, 0, stop);
    if (bytes.capacity() < status_size) bytes.reserve(status_size);

    struct Stretch {
        std::size_t begin = 0, end = 0, reached = 0;
        int error = 0;
    };
    std::vector<Stretch> stretches(readers);
    const std::size_t step = status_size / readers;
    for (unsigned i = 0; i < readers; ++i) {
        stretches[i].begin = stretches[i].reached = i * step;
        stretches[i].end = i + 1 == readers ? status_size : (i + 1) * step;
    }
    auto read_stretch = [fd, &bytes, &stop](Stretch& s) {
        while (s.reached < s.end && !stop.stop()) {
            ssize_t n = ::pread(fd, bytes.data() + s.reached, std::min(s.end - s.reached, READ_BLOCK), off_t(s.reached));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) s.error = errno;
            if (n <= 0) return;
            s.reached += std::size_t(n);
            stop.block_read(std::size_t(n));
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(readers - 1);
    std::vector<unsigned> here{0};
    for (unsigned i = 1; i < readers; ++i) {
        try {
            threads.emplace_back(read_stretch, std::ref(stretches[i]));
        } catch (const std::system_error&) {
            // No thread to spare (a process limit): this stretch is read here instead.
            here.push_back(i);
        }
    }
    for (unsigned i : here) read_stretch(stretches[i]);
    for (auto& t : threads) t.join();
    if (stop.stopped()) return std::nullopt;

    std::size_t used = 0;
    for (const auto& s : stretches) {
        if (s.error != 0) base::OSError::raise_errno(s.error);
        used = s.reached;
        // A stretch that found the end: what later stretches hold is not the file's.
        if (s.reached < s.end) break;
    }
    return read_rest(fd, bytes, used, stop);
}

}  // namespace

// ---------------------------------------------------------------- detail

namespace detail {

// The best fit among the idle buffers (else the largest, to grow), resized to what this file
// needs: growing keeps the pages already in place, shrinking returns the rest.
FileBytes::FileBytes(std::size_t capacity) {
    const std::size_t wanted = page_rounded(capacity);
    {
        BufferPool& pool = buffer_pool();
        std::lock_guard lock(pool.mutex);
        // The room this buffer's give-back needs; when even that fails, nothing is counted yet.
        pool.idle.reserve(pool.idle.size() + pool.in_use + 1);
        ++pool.in_use;
        // Whether an idle buffer of `a` bytes serves better than one of `b`.
        auto better = [wanted](std::size_t a, std::size_t b) {
            if ((a >= wanted) != (b >= wanted)) return a >= wanted;
            return a >= wanted ? a < b : a > b;
        };
        auto best = pool.idle.end();
        for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it)
            if (best == pool.idle.end() || better(it->second, best->second)) best = it;
        if (best != pool.idle.end()) {
            std::tie(data_, capacity_) = *best;
            pool.idle.erase(best);
            pool.idle_bytes -= capacity_;
            pool.in_use_bytes += capacity_;
        }
    }
    try {
        reserve(wanted);
    } catch (...) {
        give_back(data_, capacity_);
        throw;
    }
}

FileBytes::~FileBytes() { give_back(data_, capacity_); }

// Left uninitialised: a large upload is read straight into place, without first
// zero-filling a buffer the read overwrites anyway.
void FileBytes::reserve(std::size_t capacity) {
    capacity = page_rounded(capacity);
    if (data_ && capacity == capacity_) return;
    BufferPool& pool = buffer_pool();
    std::function<bool(std::size_t)> refuse;
    {
        std::lock_guard lock(pool.mutex);
        refuse = pool.refuse;
    }
    void* p = MAP_FAILED;
    if (!refuse || !refuse(capacity))
        p = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE) : map_fresh(capacity);
    if (p == MAP_FAILED) throw std::bad_alloc();
    {
        std::lock_guard lock(pool.mutex);
        pool.in_use_bytes += capacity;
        pool.in_use_bytes -= capacity_;
    }
    data_ = p;
    capacity_ = capacity;
}

std::size_t mapped_bytes() {
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    return pool.in_use_bytes + pool.idle_bytes;
}

void set_buffer_refusal_for_tests(std::function<bool(std::size_t bytes)> refuse) {
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    pool.refuse = std::move(refuse);
}

std::size_t pooled_bytes() {
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    return pool.idle_bytes;
}

// A file cut short while it is read can hand out more than it then holds: the kernel may
// return zeros from a large folio that ftruncate is taking apart, rather than the short
// read that marks the new end. What the file holds once the read is over bounds what
// counts. A kernel file, whose status says 0 bytes before and after, is taken as read.
std::optional<std::size_t> read_whole(int fd, FileBytes& bytes, std::size_t status_size, const base::Event* cancel) {
    ReadStop stop(cancel);
    const auto read = read_all_stretches(fd, bytes, status_size, stop);
    if (!read) return std::nullopt;
    std::size_t used = *read;
    {
        std::function<void(int)> hook;
        {
            std::lock_guard lock(sampler_mutex());
            hook = after_read_slot();
        }
        if (hook) hook(fd);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) base::OSError::raise_errno(errno);
    const std::size_t holds = std::size_t(std::max<off_t>(st.st_size, 0));
    if (holds < used && (holds > 0 || status_size > 0)) used = holds;
    return used;
}

void set_after_read_hook_for_tests(std::function<void(int)> hook) {
    std::lock_guard lock(sampler_mutex());
    after_read_slot() = std::move(hook);
}

void set_block_read_hook_for_tests(std::function<void(std::size_t bytes)> hook) {
    std::lock_guard lock(sampler_mutex());
    block_read_slot() = std::move(hook);
}

double busy_percent(const std::string& before, const std::string& after) {
    CpuTimes a = parse_cpu_line(before), b = parse_cpu_line(after);
    if (b.total <= a.total) return 0.0;
    double all = double(b.total - a.total);
    double idle = b.idle >= a.idle ? double(b.idle - a.idle) : 0.0;
    double busy = std::max(0.0, all - idle);
    double pct = std::min(100.0, busy / all * 100.0);
    return base::numbers::round_half_even(pct, 1);
}

double cpu_percent(double seconds) {
    std::string before = read_cpu_line();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return busy_percent(before, read_cpu_line());
}

void set_cpu_sampler_for_tests(std::function<double()> sampler) {
    std::lock_guard lock(sampler_mutex());
    sampler_slot() = std::move(sampler);
}

std::optional<int> physical_cores(const fs::path& sys_cpu_dir, const fs::path& cpuinfo) {
    // A core is the set of logical processors that share it; distinct sets are cores.
    std::set<std::string> cores;
    std::error_code ec;
    for (fs::directory_iterator it(sys_cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        for (const char* list : {"topology/core_cpus_list", "topology/thread_siblings_list"}) {
            std::ifstream in(it->path() / list);
            std::string s;
            if (in && std::getline(in, s)) {
                cores.insert(s);
                break;
            }
        }
    }
    if (!cores.empty()) return int(cores.size());

    std::ifstream in(cpuinfo);
    std::set<std::pair<std::string, std::string>> pairs;
    std::string line, physical_id;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "physical id") physical_id = value;
        else if (key == "core id") pairs.emplace(physical_id, value);
    }
    if (!pairs.empty()) return int(pairs.size());
    return std::nullopt;
}

int choose_core_count(std::optional<int> physical, std::optional<int> logical) {
    if (physical && *physical > 0) return *physical;
    if (logical && *logical > 0) return *logical;
    return 4;
}

}  // namespace detail

// ---------------------------------------------------------------- public

int cpu_core_count() {
    long logical = ::sysconf(_SC_NPROCESSORS_ONLN);
    return detail::choose_core_count(detail::physical_cores("/sys/devices/system/cpu", "/proc/cpuinfo"),
                                       logical > 0 ? std::optional<int>(int(logical)) : std::nullopt);
}

base::Json upload_file(const base::Json& path, const base::Json& presigned_url, const base::Event& cancel_event,
                       const base::Json& cpu_limit, const base::Json& allowed_roots) {
    if (cancel_event.is_set()) return failed("cancelled");

    auto safe_path = drives::safe_external_path(path, gate_roots(allowed_roots), true);
    if (!safe_path) return failed(NOT_A_DRIVE_FILE);

    // The gate runs once, before the file is opened; the cancel is looked at only after a
    // measure above the limit.
    while (above_limit(measure_cpu(), cpu_limit)) {
        if (cancel_event.is_set()) return failed("cancelled");
        std::this_thread::sleep_for(CPU_WAIT);
    }

    try {
        return send_file(*safe_path, presigned_url, cancel_event);
    } catch (const std::bad_alloc&) {
        return failed("out of memory");
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace core::storage::s3_upload
