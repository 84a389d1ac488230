// Upload-set preparation of ten minutes of six-camera footage (full-size clips from the
// clip generator, every minute eligible) against the work it cannot avoid, in the same run:
//  - warm (clips in the page cache): plain SHA-256 of every clip file on one thread, then
//    the preparation with clips read on the calling thread only, then with clips read
//    ahead by one reader per core;
//  - cold (every clip dropped from the page cache first, as a USB drive is): one sequential
//    read of all clips on one thread, then the preparation with readers.
// Afterwards the peak memory of one preparation is measured in a fresh process, for the ten
// minutes and for the same clips listed six times over (sixty minutes).
//
//   build/dev/bench/prepare_bench [--benchmark_filter=...]
// Clips go to $TMPDIR (default /tmp), the staging folder to /dev/shm (another file system
// than the clips, as a drive is); both are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proc_status.h"
#include "base/hash.h"
#include "base/json.h"
#include "clip_generator.h"
#include "core/storage/footage.h"
#include "core/storage/internal/upload_set.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr int MINUTES = 10;
constexpr const char* CAMERAS[] = {"front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"};

std::string two(int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); }

std::string drive_dir() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tavlin_prepare_bench";
}
const std::string STAGING = "/dev/shm/tavlin_prepare_bench_staging";

struct Footage {
    Json minutes = Json::array();
    std::vector<std::string> clips;
    std::uint64_t bytes = 0;
};

const Footage& footage() {
    static const Footage f = [] {
        Footage out;
        fs::create_directories(drive_dir());
        for (int m = 0; m < MINUTES; ++m) {
            const std::string stem = "2024-05-01_10-" + two(m) + "-00";
            Json minute = {{"stem", stem}, {"ts", 1714557600 + 60 * m}, {"clips", Json::array()}};
            for (const char* camera : CAMERAS) {
                const std::string path = drive_dir() + "/" + stem + "-" + camera + ".mp4";
                struct stat st {};
                if (::stat(path.c_str(), &st) != 0) bench::write_realistic_clip(path);
                ::stat(path.c_str(), &st);
                out.bytes += static_cast<std::uint64_t>(st.st_size);
                out.clips.push_back(path);
                minute["clips"].push_back({{"path", path}, {"camera", camera}});
            }
            out.minutes.push_back(std::move(minute));
        }
        return out;
    }();
    return f;
}

std::vector<char>& buffer() {
    static std::vector<char> b(std::size_t{1} << 20);
    return b;
}

template <class Fn>
void read_file(const std::string& path, Fn&& fn) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    for (ssize_t n; (n = ::read(fd, buffer().data(), buffer().size())) > 0;) fn(std::string_view(buffer().data(), std::size_t(n)));
    ::close(fd);
}

void warm_all() {
    for (const auto& c : footage().clips) read_file(c, [](std::string_view) {});
}

void drop_all() {
    for (const auto& c : footage().clips) {
        int fd = ::open(c.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

Json prepare(std::optional<unsigned> readers) {
    const Json set = core::storage::footage::detail::prepare_upload_set(
        footage().minutes, {drive_dir()}, Json(STAGING), nullptr, readers);
    if (set["fused"].size() != MINUTES) throw std::runtime_error("not every minute was eligible");
    return set;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(footage().bytes) * state.iterations());
    state.counters["clips_MB"] = static_cast<double>(footage().bytes) / 1e6;
}

void BM_Sha256AllClips(benchmark::State& state) {
    warm_all();
    for (auto _ : state) {
        for (const auto& c : footage().clips) {
            base::hash::Sha256 sha;
            read_file(c, [&](std::string_view b) { sha.update(b); });
            benchmark::DoNotOptimize(sha.hex_digest());
        }
    }
    report(state);
}

void BM_PrepareWarm(benchmark::State& state) {
    warm_all();
    const std::optional<unsigned> readers =
        state.range(0) == 0 ? std::optional<unsigned>(0u) : std::optional<unsigned>(std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(prepare(readers));
    report(state);
}

void BM_SequentialReadCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        drop_all();
        state.ResumeTiming();
        std::uint64_t total = 0;
        for (const auto& c : footage().clips) read_file(c, [&](std::string_view b) { total += b.size(); });
        benchmark::DoNotOptimize(total);
    }
    report(state);
}

void BM_PrepareCold(benchmark::State& state) {
    const std::optional<unsigned> readers =
        state.range(0) == 0 ? std::optional<unsigned>(0u) : std::optional<unsigned>(std::nullopt);
    for (auto _ : state) {
        state.PauseTiming();
        drop_all();
        state.ResumeTiming();
        benchmark::DoNotOptimize(prepare(readers));
    }
    report(state);
}

// Arg 0: clips read on the calling thread; arg 1: read ahead by one reader per core.
BENCHMARK(BM_Sha256AllClips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrepareWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SequentialReadCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PrepareCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

using bench::status_kb;

// Child mode: one preparation of `repeat` copies of the minute list in a fresh process;
// prints the peak RSS before and after, kB.
int measure_peak(int repeat) {
    Json minutes = Json::array();
    for (int r = 0; r < repeat; ++r)
        for (const auto& m : footage().minutes) minutes.push_back(m);
    const long before = status_kb("VmHWM");
    const Json set = core::storage::footage::prepare_upload_set(minutes, {drive_dir()}, Json(STAGING));
    std::printf("%ld %ld %zu\n", before, status_kb("VmHWM"), set["verdicts"].size());
    return 0;
}

void report_peak(int repeat) {
    const std::string out_path = STAGING + ".peak";
    const std::string arg = std::to_string(repeat);
    char* argv[] = {const_cast<char*>("prepare_bench"), const_cast<char*>("--peak-rss"), const_cast<char*>(arg.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int status = 0;
    long before = -1, after = -1;
    std::size_t minutes = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) == 0 && ::waitpid(pid, &status, 0) == pid &&
        status == 0) {
        if (std::FILE* f = std::fopen(out_path.c_str(), "r")) {
            if (std::fscanf(f, "%ld %ld %zu", &before, &after, &minutes) != 3) before = after = -1;
            std::fclose(f);
        }
    }
    if (after < 0)
        std::printf("peak RSS, %d minutes: measurement failed\n", MINUTES * repeat);
    else
        std::printf("peak RSS, one preparation of %zu minutes in a fresh process: %ld kB before, %ld kB peak\n", minutes,
                    before, after);
    posix_spawn_file_actions_destroy(&actions);
    ::unlink(out_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-rss") return measure_peak(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    footage();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_peak(1);
    report_peak(6);
    if (!std::getenv("TAVLIN_BENCH_KEEP_CLIPS")) fs::remove_all(drive_dir());
    fs::remove_all(STAGING);
    return 0;
}
