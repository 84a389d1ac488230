// The RecentClips scan of one hour of driving recorded ten times over (10 sessions x 60
// minutes x 6 cameras = 3,600 clips) on a loop-mounted ext4 drive, from a warm cache.
// Reports the time and the system calls per clip; the bare walk (list every folder, stat
// every file, nothing else) is the baseline the scan's cost is read against.
//
// Needs root for the private mount namespace; the system-call count needs the kernel's
// raw_syscalls tracepoint (tracefs is mounted inside the namespace when missing).
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
