// Launches with a long diagnostics log next to an empty one: the time to the main window's
// first page load, and the time a second launch takes to forward a sign-in callback to the
// running instance. Each launch runs in a network namespace of its own (the tests'
// netns_run), with a home of its own whose log holds `log_mb` MB of plain lines.
// - window: one launch has started with the log before (any log that the program
//   keeps has), then the timed launch;
// - window_first: the first launch with a log that grew by `log_mb` MB since the last one;
// - forward: an instance runs (its start was the first with the log), then a second
//   launch forwards a callback to it and exits; timed from its start to its end.
// - marks: a launch with the scrub's mark replaced by a FIFO nobody writes, a link, a
//   folder or a 200 MB file (sparse), next to the same launch with no mark at all: to the
//   window (mode 1), and a callback launch with no instance to take it (mode 3), which
//   leaves out the window's noise. Each means "no mark", and the start must cost what a
//   start without one costs. Run interleaved:
//   --benchmark_filter=BM_LaunchWithMark --benchmark_enable_random_interleaving=true
// - written: the same two launches after this build's writers appended 30 entries of a
//   1 MB escape chain (cut and masked as they were written: the scrub must not mask them
//   again); long_line: after a 40 MB line that no scrub has seen was appended. The
//   maxrss_MiB counter is the callback launch's peak resident memory (GNU time's %M).
// Needs a display (Xvfb). Report medians:
//   build/release/bench/log_scrub_launch_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "core/diag_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path BUILD = std::getenv("TAVLIN_BENCH_BUILD") ? std::getenv("TAVLIN_BENCH_BUILD") : TAVLIN_BINARY_DIR;
const fs::path NETNS_RUN = BUILD / "tests" / "netns_run";
const fs::path PROGRAM = BUILD / "Tavlin";

enum Mode { WINDOW, WINDOW_FIRST, FORWARD, ALONE };
enum Mark { NO_MARK, FIFO, LINK, FOLDER, BIG, WRITTEN, LONG_LINE };

// Puts `mark` where the scrub keeps its mark (nothing for NO_MARK).
void plant_mark(const fs::path& home, Mark mark) {
    const fs::path path = home / ".tavlin/startup.log.scrubbed";
    switch (mark) {
        case NO_MARK: break;
        case FIFO: ::mkfifo(path.c_str(), 0600); break;
        case LINK:
            std::ofstream(home / "elsewhere.mark") << "1 0 0 0 0\n";
            fs::create_symlink(home / "elsewhere.mark", path);
            break;
        case FOLDER: fs::create_directories(path); break;
        case BIG:
            std::ofstream(path) << "1 0 0 0 0\n";
            fs::resize_file(path, std::uintmax_t{200} << 20);
            break;
        case WRITTEN: {
            // A run of this build: its scrub, then its writers' entries (in this process).
            const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
            ::setenv("HOME", home.c_str(), 1);
            core::diag_log::scrub_existing_log();
            std::string chain = "\\";
            while (chain.size() < (1u << 20)) chain += "x5c";
            for (int i = 0; i < 30; ++i) core::diag_log::diag("[frontend] " + chain + "ncode=S" + std::to_string(i));
            ::setenv("HOME", saved.c_str(), 1);
            break;
        }
        case LONG_LINE: {
            std::ofstream out(home / ".tavlin/startup.log", std::ios::binary | std::ios::app);
            out << "2026-12-17T16:00:00  [oauth_bridge] [frontend] code=S " << std::string(40u << 20, 'a') << "\n";
            break;
        }
    }
}

// A home whose log holds `mb` MB of plain lines, as a page's own log_diag lines read.
fs::path seed_home(const fs::path& home, int mb) {
    fs::remove_all(home);
    fs::create_directories(home / ".tavlin");
    const fs::path log = home / ".tavlin/startup.log";
    std::ofstream out(log, std::ios::binary);
    std::string chunk;
    for (int i = 0; chunk.size() < (1u << 20); ++i) {
        chunk += "2026-12-17T16:00:00  [oauth_bridge] [frontend] screen changed to the drive list, step " +
                 std::to_string(i) + "\n";
    }
    for (std::size_t written = 0; written < static_cast<std::size_t>(mb) << 20; written += chunk.size()) out << chunk;
    out.close();
    ::chmod(log.c_str(), 0600);
    return log;
}

// Runs `script` with sh inside a network namespace of its own, $T the program; returns
// the process, its output going to `out`.
pid_t start(const fs::path& home, const std::string& script, const fs::path& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("T", PROGRAM.c_str(), 1);
        ::setenv("TAVLIN_UPDATE_URL", "https://127.0.0.1:9/", 1);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::execl(NETNS_RUN.c_str(), NETNS_RUN.c_str(), "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

double last_maxrss_mib = 0;  // of the last callback launch measured

double measure(int mb, Mode mode, Mark mark = NO_MARK) {
    const fs::path dir = fs::temp_directory_path() / ("tavlin-scrub-bench." + std::to_string(::getpid()));
    const fs::path home = dir / "home";
    const fs::path log = seed_home(home, mb);
    const std::size_t seeded = fs::file_size(log);
    const fs::path out = dir / "out";
    plant_mark(home, mark);
    // No instance runs in the namespace: the forward fails at once, after this launch's scrub.
    const std::string settle = mode == WINDOW ? "\"$T\" 'pelmo://app-open?code=x&state=s' >/dev/null 2>&1; " : "";
    std::string script;
    if (mode == ALONE) {
        // A callback launch with no instance to take it: the start up to the forward (which
        // fails at once) without the window, so little but the scrub's own cost varies.
        script = "s=$(date +%s%N); /usr/bin/time -f maxrss_kb=%M -o \"$HOME/rss\" \"$T\" 'pelmo://app-open?code=x&state=s' "
                 ">/dev/null 2>&1; e=$(date +%s%N); cat \"$HOME/rss\"; "
                 "echo forward_ns=$((e - s)); sleep 1000";
    } else if (mode == FORWARD) {
        script = "\"$T\" >/dev/null 2>&1 & "
                 "while [ ! -s \"$HOME/.tavlin/apple_callback.port\" ]; do sleep 0.01; done; "
                 "s=$(date +%s%N); \"$T\" 'pelmo://app-open?code=x&state=s' >/dev/null 2>&1; e=$(date +%s%N); "
                 "echo forward_ns=$((e - s)); sleep 1000";
    } else {
        script = settle + "echo started; exec \"$T\" >/dev/null 2>&1";
    }
    Clock::time_point started{};
    const pid_t pid = start(home, script, out);
    double seconds = -1;
    int fd = -1;
    std::string seen;
    for (const auto until = Clock::now() + std::chrono::minutes(5); Clock::now() < until;) {
        const std::string printed = base::files::try_read_all(out).value_or("");
        if (mode == FORWARD || mode == ALONE) {
            if (const auto at = printed.find("forward_ns="); at != std::string::npos && printed.find('\n', at) != std::string::npos) {
                seconds = std::atof(printed.c_str() + at + 11) / 1e9;
                if (const auto rss = printed.find("maxrss_kb="); rss != std::string::npos) {
                    last_maxrss_mib = std::atof(printed.c_str() + rss + 10) / 1024.0;
                }
                break;
            }
        } else {
            if (started == Clock::time_point{} && printed.find("started") != std::string::npos) started = Clock::now();
            if (started != Clock::time_point{}) {
                // Only what the launch wrote is read, from where the seeded log ended.
                if (fd < 0) fd = ::open(log.c_str(), O_RDONLY);
                char buf[65536];
                ssize_t n;
                while (fd >= 0 && (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(seeded + seen.size()))) > 0) {
                    seen.append(buf, static_cast<std::size_t>(n));
                }
                if (seen.find("page loaded") != std::string::npos) {
                    seconds = std::chrono::duration<double>(Clock::now() - started).count();
                    break;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) ::close(fd);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    return seconds;
}

void BM_Launch(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    const int mb = static_cast<int>(state.range(0));
    const auto mode = static_cast<Mode>(state.range(1));
    for (auto _ : state) {
        const double s = measure(mb, mode);
        if (s < 0) {
            state.SkipWithError("the launch never got there");
            return;
        }
        state.SetIterationTime(s);
    }
}

void BM_LaunchWithMark(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    const auto mark = static_cast<Mark>(state.range(0));
    const auto mode = static_cast<Mode>(state.range(1));
    double maxrss = 0;
    for (auto _ : state) {
        const double s = measure(1, mode, mark);
        if (s < 0) {
            state.SkipWithError("the launch never got there");
            return;
        }
        state.SetIterationTime(s);
        maxrss = std::max(maxrss, last_maxrss_mib);
    }
    if (mode == ALONE) state.counters["maxrss_MiB"] = maxrss;
}

BENCHMARK(BM_LaunchWithMark)
    ->ArgNames({"mark", "mode"})
    ->ArgsProduct({{NO_MARK, FIFO, LINK, FOLDER, BIG, WRITTEN, LONG_LINE}, {WINDOW_FIRST, ALONE}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Launch)
    ->ArgNames({"log_mb", "mode"})
    ->ArgsProduct({{0, 100}, {WINDOW, WINDOW_FIRST, FORWARD}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
