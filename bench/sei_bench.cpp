// Extraction of a cached one-minute clip against a plain sequential read of the same file
// (1 MiB reads, as the upload hashes clips), in the same run; a single small pread shows
// the per-call floor that skipping video with one read per frame costs. Afterwards the peak
// memory of one extraction is measured in a fresh process for a 40 MB and a 160 MB clip with
// the same frames (the larger one only has bigger video slices).
//
//   build/release/bench/sei_bench [--benchmark_filter=...]
// Clips go to $TMPDIR (default /tmp) and are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "clip_generator.h"
#include "core/storage/sei.h"

namespace {

struct Clip {
    std::string path;
    std::uint64_t bytes = 0;
};

Clip make_clip(const char* name, std::size_t mean_slice_bytes) {
    const char* dir = std::getenv("TMPDIR");
    Clip clip;
    clip.path = std::string(dir && *dir ? dir : "/tmp") + "/" + name;
    clip.bytes = bench::write_realistic_clip(clip.path, {2160, mean_slice_bytes});
    return clip;
}

const Clip& clip_40mb() {
    static const Clip clip = make_clip("tavlin_bench_40mb.mp4", 18400);
    return clip;
}

const Clip& clip_160mb() {
    static const Clip clip = make_clip("tavlin_bench_160mb.mp4", 4 * 18400);
    return clip;
}

const Clip& clip_for(int64_t which) {
    return which == 40 ? clip_40mb() : clip_160mb();
}

std::uint64_t read_whole_file(const std::string& path) {
    static std::vector<char> buffer(1 << 20);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total;
}

// /proc/self/status fields in kB.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

void BM_SequentialRead(benchmark::State& state) {
    const Clip& clip = clip_for(state.range(0));
    read_whole_file(clip.path);  // into the page cache
    for (auto _ : state) benchmark::DoNotOptimize(read_whole_file(clip.path));
    state.SetBytesProcessed(static_cast<int64_t>(clip.bytes) * state.iterations());
    state.counters["clip_MB"] = static_cast<double>(clip.bytes) / 1e6;
}

void BM_ExtractSeiMessages(benchmark::State& state) {
    const Clip& clip = clip_for(state.range(0));
    read_whole_file(clip.path);
    std::size_t messages = 0;
    for (auto _ : state) {
        auto result = core::storage::sei::extract_sei_messages(clip.path);
        messages = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    if (messages != 2160) state.SkipWithError("wrong message count");
    state.SetBytesProcessed(static_cast<int64_t>(clip.bytes) * state.iterations());
    state.counters["clip_MB"] = static_cast<double>(clip.bytes) / 1e6;
    state.counters["messages"] = static_cast<double>(messages);
}

void BM_Pread1KiB(benchmark::State& state) {
    const Clip& clip = clip_40mb();
    int fd = ::open(clip.path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[1024];
    for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buf, sizeof buf, 4096));
    ::close(fd);
}

BENCHMARK(BM_SequentialRead)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractSeiMessages)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pread1KiB);

// Child mode: one extraction in a fresh process; prints the peak RSS before and after, kB.
int measure_peak(const char* path) {
    (void)SeiMetadata::descriptor();  // protobuf's own start-up memory is not the clip's
    const long before = status_kb("VmHWM");
    const auto messages = core::storage::sei::extract_sei_messages(path);
    std::printf("%ld %ld %zu\n", before, status_kb("VmHWM"), messages.size());
    return 0;
}

void report_peak(const char* label, const Clip& clip) {
    std::string out_path = clip.path + ".peak";
    const std::string self = "/proc/self/exe";
    char* argv[] = {const_cast<char*>("sei_bench"), const_cast<char*>("--peak-rss"),
                    const_cast<char*>(clip.path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
        std::printf("peak RSS %s: measurement failed\n", label);
    } else {
        long before = 0, after = 0;
        std::size_t messages = 0;
        if (std::FILE* f = std::fopen(out_path.c_str(), "r")) {
            if (std::fscanf(f, "%ld %ld %zu", &before, &after, &messages) != 3) before = after = -1;
            std::fclose(f);
        }
        std::printf("peak RSS, one extraction in a fresh process, %s clip (%.1f MB, %zu messages): "
                    "%ld kB before, %ld kB peak, growth %ld kB\n",
                    label, static_cast<double>(clip.bytes) / 1e6, messages, before, after, after - before);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::unlink(out_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-rss") return measure_peak(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_peak("40 MB", clip_40mb());
    report_peak("160 MB", clip_160mb());
    ::unlink(clip_40mb().path.c_str());
    ::unlink(clip_160mb().path.c_str());
    return 0;
}
