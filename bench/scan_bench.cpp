// Two parts, in one program that needs root (a private mount namespace with loop mounts):
//
// 1. The RecentClips scan of one hour of driving recorded ten times over (10 sessions x 60
//    minutes x 6 cameras = 3,600 clips) on a loop-mounted ext4 drive, from a warm cache, with
//    the system calls per clip; the bare walk (list every folder, stat every file, nothing
//    else) is the baseline the scan's cost is read against.
// 2. The drive walks against `find`, in the same run: list_all_files and scan_footage over
//    100,000 clips on an ext4 image (six cameras a minute, an hour a folder, below
//    TeslaCam/RecentClips), warm and cold, and over a chain of 2,000 nested folders with one
//    clip each, warm. The baselines
//    are `find <drive>` (names only) and `find <drive> -printf '%s %T@ %p\n'` (a stat of
//    every entry, as the walks need for size and time), output to /dev/null. Cold means every
//    cache of the machine was dropped before each run (sync, then 3 into
//    /proc/sys/vm/drop_caches): the drive's blocks, folder entries and inodes, and what
//    either side reads besides, such as the find program itself. The images live in the
//    working folder (a real disk, not the namespace's tmpfs), in a folder of their own that is
//    removed at the end. Each row also says how many blocks it read from the disk, this
//    process's and find's alike.
//
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
// The system-call count needs the kernel's raw_syscalls tracepoint (tracefs is mounted
// inside the namespace when missing).
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "support/mount_ns.h"

namespace {

constexpr int SESSIONS = 10;
constexpr int MINUTES = 60;
constexpr const char* CAMERAS[] = {"front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"};
constexpr int CLIPS = SESSIONS * MINUTES * 6;
const std::string DRIVE = "/media/BENCH DRIVE";

std::string two(int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); }

void build_drive(test_support::MountSandbox& box) {
    box.mount_image(DRIVE, "ext4", 128);
    const double now = base::clock::now_seconds();
    for (int s = 0; s < SESSIONS; ++s) {
        const std::string session = DRIVE + "/TeslaCam/RecentClips/2024-01-" + two(s + 1) + "_08-00-00";
        for (int m = 0; m < MINUTES; ++m) {
            for (const char* cam : CAMERAS) {
                const std::string path = session + "/2024-01-" + two(s + 1) + "_08-" + two(m) + "-00-" + cam + ".mp4";
                test_support::write_file(path, "x");
                test_support::set_mtime(path, now - 3600.0);
            }
        }
    }
    ::sync();
}

// Counts the system calls this thread makes, through the raw_syscalls:sys_enter tracepoint.
class SyscallCounter {
public:
    static std::optional<SyscallCounter> open() {
        auto id = tracepoint_id();
        if (!id) return std::nullopt;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = *id;
        attr.disabled = 1;
        long fd = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) return std::nullopt;
        return SyscallCounter(int(fd));
    }
    SyscallCounter(SyscallCounter&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ~SyscallCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    void start() {
        ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    std::uint64_t stop() {
        ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        std::uint64_t n = 0;
        if (::read(fd_, &n, sizeof n) != sizeof n) return 0;
        return n;
    }

private:
    explicit SyscallCounter(int fd) : fd_(fd) {}
    static std::optional<std::uint64_t> tracepoint_id() {
        const char* file = "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id";
        if (::access(file, R_OK) != 0) ::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr);
        std::ifstream in(file);
        std::uint64_t id = 0;
        if (!(in >> id)) return std::nullopt;
        return id;
    }
    int fd_;
};

base::Json scan_once() {
    return core::storage::footage::scan_footage(base::Json(DRIVE), {DRIVE});
}

// Lists every folder and stats every file below RecentClips: what any scan must pay.
std::size_t bare_walk() {
    std::size_t files = 0;
    std::vector<std::string> pending{DRIVE + "/TeslaCam/RecentClips"};
    while (!pending.empty()) {
        std::string folder = std::move(pending.back());
        pending.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string path = folder + "/" + e->d_name;
            if (e->d_type == DT_DIR) {
                pending.push_back(std::move(path));
            } else {
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0) ++files;
            }
        }
        ::closedir(d);
    }
    return files;
}

void report_syscalls(benchmark::State& state, const std::function<void()>& run) {
    if (auto counter = SyscallCounter::open()) {
        counter->start();
        run();
        state.counters["syscalls_per_clip"] = double(counter->stop()) / CLIPS;
    }
}

void BM_ScanOneHourTenSessions(benchmark::State& state) {
    const auto check = scan_once();
    if (check["eligible"].size() != std::size_t(CLIPS)) {
        state.SkipWithError("the scan did not find every clip");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(scan_once());
    state.counters["clips"] = CLIPS;
    state.counters["time_per_clip"] =
        benchmark::Counter(CLIPS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    report_syscalls(state, [] { benchmark::DoNotOptimize(scan_once()); });
}
BENCHMARK(BM_ScanOneHourTenSessions)->Unit(benchmark::kMillisecond);

void BM_BareWalkBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_walk());
    state.counters["time_per_clip"] =
        benchmark::Counter(CLIPS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    report_syscalls(state, [] { benchmark::DoNotOptimize(bare_walk()); });
}
BENCHMARK(BM_BareWalkBaseline)->Unit(benchmark::kMillisecond);

// ---- the walks against find

namespace fs = std::filesystem;

constexpr int BIG_FILES = 100000;
constexpr int CHAIN_DEPTH = 2000;
const std::string BIG = "/media/BIG DRIVE";
const std::string CHAIN = "/media/CHAIN DRIVE";

std::string images_dir;  // on a real disk, removed at the end

// An ext4 image with room for `inodes` files, made in images_dir and mounted at `mountpoint`.
std::string make_image(const std::string& name, int size_mb, int inodes) {
    const std::string image = images_dir + "/" + name + ".img";
    {
        std::ofstream f(image, std::ios::binary);
    }
    if (::truncate(image.c_str(), off_t(size_mb) * 1024 * 1024) != 0) throw std::runtime_error("truncate " + image);
    // Inode tables and journal written out now: otherwise the kernel zeroes them in the
    // background after the mount, competing with whichever rows run first.
    if (test_support::run_quiet({"mkfs.ext4", "-q", "-F", "-N", std::to_string(inodes), "-E",
                                 "lazy_itable_init=0,lazy_journal_init=0", image}) != 0)
        throw std::runtime_error("mkfs.ext4 " + image);
    return image;
}

void mount_image(const std::string& image, const std::string& mountpoint) {
    fs::create_directories(mountpoint);
    if (test_support::run_quiet({"mount", "-t", "ext4", "-o", "loop", image, mountpoint}) != 0)
        throw std::runtime_error("mount " + image);
}

// Empties every cache of the machine: pages, folder entries and inodes, of the drive, of its
// image and of the programs and files the run itself reads (the find binary, the zone files).
void drop_all_caches() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    if (!drop) throw std::runtime_error("cannot write /proc/sys/vm/drop_caches");
}

std::string big_image, chain_image;

// Six cameras a minute, an hour of minutes a folder, as the car names them.
void build_big(double now) {
    big_image = make_image("big", 2048, BIG_FILES + 4096);
    mount_image(big_image, BIG);
    int fd = -1;
    for (int i = 0; i < BIG_FILES; ++i) {
        const int minute = i / 6, hour = minute / 60;
        if (i % (6 * 60) == 0) {
            if (fd >= 0) ::close(fd);
            const std::string folder = BIG + "/TeslaCam/RecentClips/session-" + std::to_string(hour);
            fs::create_directories(folder);
            fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        const std::string name = "2024-01-" + two(1 + hour / 24) + "_" + two(hour % 24) + "-" + two(minute % 60) +
                                 "-00-" + CAMERAS[i % 6] + ".mp4";
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0) throw std::runtime_error("create " + name);
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(now) - 3600, 0}};
        ::futimens(file, times);
        ::close(file);
    }
    if (fd >= 0) ::close(fd);
    ::sync();
}

void build_chain(double now) {
    chain_image = make_image("chain", 64, CHAIN_DEPTH * 2 + 1024);
    mount_image(chain_image, CHAIN);
    std::string folder = CHAIN + "/TeslaCam/RecentClips";
    fs::create_directories(folder);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < CHAIN_DEPTH && fd >= 0; ++i) {
        // A minute of its own at every level: the scan counts a name once.
        const std::string name =
            "2024-01-" + two(1 + i / 1440) + "_" + two(i % 1440 / 60) + "-" + two(i % 60) + "-00-front.mp4";
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(now) - 3600, 0}};
        if (file >= 0) {
            ::futimens(file, times);
            ::close(file);
        }
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
    ::sync();
}

enum class Work { Find, FindStat, ListAllFiles, Scan };

// One run of a walk; its count of files, which must agree with the others'.
std::size_t run(Work work, const std::string& drive) {
    switch (work) {
        case Work::Find: return test_support::run_quiet({"find", drive}) == 0 ? 1 : 0;
        case Work::FindStat: return test_support::run_quiet({"find", drive, "-printf", "%s %T@ %p\n"}) == 0 ? 1 : 0;
        case Work::ListAllFiles: return core::storage::drives::list_all_files(base::Json(drive), {drive}).size();
        case Work::Scan: return core::storage::footage::scan_footage(base::Json(drive), {drive})["eligible"].size();
    }
    return 0;
}

// Blocks read from disk by this process and its waited-for children (find) so far.
long blocks_read() {
    rusage self {}, children {};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return self.ru_inblock + children.ru_inblock;
}

void BM_Walk(benchmark::State& state, Work work, const std::string* drive, bool cold,
             std::size_t expected) {
    if (work != Work::Find && work != Work::FindStat && run(work, *drive) != expected) {
        state.SkipWithError("the walk did not find every file");
        return;
    }
    long blocks = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            drop_all_caches();
            state.ResumeTiming();
        }
        const long before = blocks_read();
        benchmark::DoNotOptimize(run(work, *drive));
        blocks += blocks_read() - before;
    }
    // What each side had to read from the disk: the same tree asks the same of both.
    state.counters["blocks_read"] = benchmark::Counter(double(blocks), benchmark::Counter::kAvgIterations);
}

void register_walks() {
    struct Row {
        const char* name;
        Work work;
    };
    const Row rows[] = {{"find", Work::Find},
                        {"find_printf", Work::FindStat},
                        {"list_all_files", Work::ListAllFiles},
                        {"scan_footage", Work::Scan}};
    for (bool cold : {false, true})
        for (const auto& row : rows)
            benchmark::RegisterBenchmark((std::string("100k_files/") + (cold ? "cold/" : "warm/") + row.name).c_str(),
                                         BM_Walk, row.work, &BIG, cold, std::size_t(BIG_FILES))
                ->Unit(benchmark::kMillisecond)
                ->Iterations(cold ? 1 : 3)
                ->UseRealTime();
    for (const auto& row : rows)
        benchmark::RegisterBenchmark((std::string("chain_2000/warm/") + row.name).c_str(), BM_Walk, row.work, &CHAIN,
                                     false, std::size_t(CHAIN_DEPTH))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    // The mount namespace must be entered while the process is still single-threaded.
    std::string why;
    auto box = test_support::MountSandbox::create(&why);
    if (!box) {
        std::cerr << "scan_bench needs root for a private mount namespace with loop mounts: " << why << "\n";
        return 77;
    }
    build_drive(*box);
    std::string pattern = (fs::current_path() / "scan-bench-images-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    images_dir = pattern;
    int status = 0;
    try {
        const double now = base::clock::now_seconds();
        build_big(now);
        build_chain(now);
        register_walks();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::cerr << "scan_bench: " << e.what() << "\n";
        status = 1;
    }
    ::umount2(BIG.c_str(), MNT_DETACH);
    ::umount2(CHAIN.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(images_dir, ec);
    return status;
}
