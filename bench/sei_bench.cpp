// Clip extraction against a plain sequential read of the same file (1 MiB reads, as the
// upload hashes clips), measured in the same run and printed as ratios to that read:
//   - warm: the file in the page cache;
//   - cold: the file dropped from the cache (POSIX_FADV_DONTNEED) before every run;
//   - cold on a loop-mounted ext4 image, as the drive tests mount one, with the loop
//     device's default readahead;
// on the realistic one-minute clip (about 40 MB, 2,160 frames) and on one with the same
// frames and four times larger video units (about 160 MB). Every round runs the read, the
// extraction and the extract-and-hash in turn (every other round in the opposite order), so
// all three see the same state of the machine; a time is the median of the rounds, a ratio
// the median of the rounds' ratios. Afterwards the peak memory that one extraction adds is
// measured in a fresh process.
//
//   build/release/bench/sei_bench [--benchmark_filter=...]
// Needs root for the loop device (without it those rows are skipped). Plain clips go to
// $TAVLIN_BENCH_DIR (default /var/tmp: the mount sandbox lays a tmpfs over /tmp, where a
// dropped cache is no cold read) and are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "proc_status.h"
#include "base/hash.h"
#include "clip_generator.h"
#include "core/storage/sei.h"
#include "support/mount_ns.h"
#include "stats.h"

namespace {

using bench::median;

namespace sei = core::storage::sei;

constexpr int FRAMES = 2160;
constexpr std::size_t REALISTIC_SLICE = 18400;
const std::string LOOP_MOUNT = "/mnt/sei_bench";

struct Clip {
    std::string label;   // "realistic" or "4x units"
    std::string device;  // "plain file" or "loop ext4"
    std::string path;
    std::uint64_t bytes = 0;
};

std::vector<Clip>& clips() {
    static std::vector<Clip> all;
    return all;
}

Clip make_clip(const std::string& dir, const std::string& label, const std::string& device, std::size_t slice) {
    Clip clip{label, device, dir + "/sei_bench_" + std::to_string(slice) + ".mp4", 0};
    clip.bytes = bench::write_realistic_clip(clip.path, {FRAMES, slice});
    return clip;
}

int open_clip(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    return fd;
}

std::uint64_t read_whole_file(const std::string& path) {
    static std::vector<char> buffer(1 << 20);
    const int fd = open_clip(path);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total;
}

void drop_from_cache(const std::string& path) {
    const int fd = open_clip(path);
    ::fdatasync(fd);
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) throw std::runtime_error("fadvise " + path);
    ::close(fd);
}

double time_ms(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Medians of the times, and of the ratios of each round (each against the read of the
// same round, so a round slowed by the rest of the machine does not skew the ratio).
struct Row {
    std::string clip, device, state;
    double read_ms = 0, extract_ms = 0, hash_ms = 0;
    double extract_x = 0, hash_x = 0;
};

double median_ratio(const std::vector<double>& times, const std::vector<double>& read) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times.size(); ++i) ratios.push_back(times[i] / read[i]);
    return median(ratios);
}

std::vector<Row>& rows() {
    static std::vector<Row> all;
    return all;
}

// One row: rounds of read, extraction, extract-and-hash, each from the same cache state.
void BM_Row(benchmark::State& state, const Clip* clip, bool cold) {
    const int rounds = cold ? 11 : 21;
    std::vector<double> read, extract, hash;
    std::size_t messages = 0;
    bool hashed = true;
    auto prepare = [&] {
        if (cold) drop_from_cache(clip->path);
    };
    if (!cold) read_whole_file(clip->path);  // into the page cache
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            auto run_read = [&] {
                prepare();
                read.push_back(time_ms([&] { benchmark::DoNotOptimize(read_whole_file(clip->path)); }));
            };
            auto run_extract = [&] {
                prepare();
                extract.push_back(time_ms([&] { messages = sei::extract_sei_messages(clip->path).size(); }));
            };
            auto run_hash = [&] {
                prepare();
                const int fd = open_clip(clip->path);
                hash.push_back(time_ms([&] {
                    const sei::ExtractedClip got = sei::extract_and_hash(fd);
                    hashed = hashed && got.sha256.has_value() && got.messages.size() == FRAMES;
                }));
                ::close(fd);
            };
            // Every other round in the opposite order, so that a drift in the machine's load
            // does not favour whichever runs first.
            if (r % 2 == 0) {
                run_read();
                run_extract();
                run_hash();
            } else {
                run_hash();
                run_extract();
                run_read();
            }
        }
        state.SetIterationTime(median(extract) / 1000.0);
    }
    if (messages != FRAMES || !hashed) state.SkipWithError("wrong message count or no hash");
    Row row{clip->label, clip->device, cold ? "cold" : "warm", median(read), median(extract), median(hash),
            median_ratio(extract, read), median_ratio(hash, read)};
    state.counters["read_ms"] = row.read_ms;
    state.counters["extract_x_read"] = row.extract_x;
    state.counters["hash_x_read"] = row.hash_x;
    state.counters["clip_MB"] = static_cast<double>(clip->bytes) / 1e6;
    rows().push_back(row);
}

void print_table() {
    std::printf("\n%-10s %-11s %-5s %10s %12s %8s %14s %8s\n", "clip", "device", "state", "read ms",
                "extract ms", "x read", "extr+hash ms", "x read");
    for (const Row& r : rows())
        std::printf("%-10s %-11s %-5s %10.2f %12.2f %7.2fx %14.2f %7.2fx\n", r.clip.c_str(), r.device.c_str(),
                    r.state.c_str(), r.read_ms, r.extract_ms, r.extract_x, r.hash_ms, r.hash_x);
}

using bench::status_kb;

// Child mode: one extraction (or extract-and-hash) in a fresh process; prints the peak RSS
// before and after in kB, and the message count.
int measure_peak(const std::string& mode, const char* path) {
    // The libraries' own start-up memory (protobuf's descriptors, OpenSSL's providers) is
    // not the clip's.
    (void)SeiMetadata::descriptor();
    (void)base::hash::sha256_hex("");
    const int fd = open_clip(path);
    const long before = status_kb("VmHWM");
    const std::size_t messages = mode == "--peak-rss" ? sei::extract_sei_messages(path).size()
                                                      : sei::extract_and_hash(fd).messages.size();
    std::printf("%ld %ld %zu\n", before, status_kb("VmHWM"), messages);
    ::close(fd);
    return 0;
}

void report_peak(const std::string& mode, const Clip& clip) {
    const std::string out_path = clip.path + ".peak";
    const std::string self = "/proc/self/exe";
    char* argv[] = {const_cast<char*>("sei_bench"), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(clip.path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int status = 0;
    const char* what = mode == "--peak-rss" ? "extraction" : "extract-and-hash";
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
        std::printf("peak RSS %s %s: measurement failed\n", what, clip.label.c_str());
    } else {
        long before = 0, after = 0;
        std::size_t messages = 0;
        if (std::FILE* f = std::fopen(out_path.c_str(), "r")) {
            if (std::fscanf(f, "%ld %ld %zu", &before, &after, &messages) != 3) before = after = -1;
            std::fclose(f);
        }
        std::printf("peak RSS, one %s in a fresh process, %s clip (%.1f MB, %zu messages): "
                    "%ld kB before, %ld kB peak, added %ld kB\n",
                    what, clip.label.c_str(), static_cast<double>(clip.bytes) / 1e6, messages, before, after,
                    after - before);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::unlink(out_path.c_str());
}

std::string bench_dir() {
    const char* dir = std::getenv("TAVLIN_BENCH_DIR");
    return dir && *dir ? dir : "/var/tmp";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "--peak-rss" || std::string(argv[1]) == "--peak-rss-hash"))
        return measure_peak(argv[1], argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The sandbox must come first, while the process has a single thread.
    std::string why_not;
    std::unique_ptr<test_support::MountSandbox> box = test_support::MountSandbox::create(&why_not);

    const std::string dir = bench_dir();
    clips().push_back(make_clip(dir, "realistic", "plain file", REALISTIC_SLICE));
    clips().push_back(make_clip(dir, "4x units", "plain file", 4 * REALISTIC_SLICE));
    if (box) {
        box->mount_image(LOOP_MOUNT, "ext4", 320);
        clips().push_back(make_clip(LOOP_MOUNT, "realistic", "loop ext4", REALISTIC_SLICE));
        clips().push_back(make_clip(LOOP_MOUNT, "4x units", "loop ext4", 4 * REALISTIC_SLICE));
    } else {
        std::printf("loop-device rows skipped: %s\n", why_not.c_str());
    }
    ::sync();

    for (const Clip& clip : clips()) {
        for (bool cold : {false, true}) {
            if (clip.device != "plain file" && !cold) continue;  // warm is the same page cache
            const std::string name = "Extraction/" + clip.label + "/" + clip.device + "/" + (cold ? "cold" : "warm");
            benchmark::RegisterBenchmark(name.c_str(), BM_Row, &clip, cold)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();

    std::printf("\n");
    for (const Clip& clip : clips()) {
        if (clip.device != "plain file") continue;
        report_peak("--peak-rss", clip);
        report_peak("--peak-rss-hash", clip);
    }
    for (const Clip& clip : clips()) ::unlink(clip.path.c_str());
    return 0;
}
