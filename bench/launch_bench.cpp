// Launch to the main window's first page load, next to a bare kit window loading the same
// page from the same build, in the same run. Needs a display (Xvfb) and the built program.
// The update check is pointed at a local port where nothing listens, so it ends at once.
//
// BM_LaunchBesideLeftover: an installed copy of the program started beside what an earlier
// update left (nothing, a leftover nested 19,000 folders deep, one of 200,000 files), with
// an open-file limit of 20,000: the first start beside a whole leftover, or the second in a
// row, which finds what the first left of it. Runs in a network namespace of its own (the tests' netns_run, root) when
// that is built. Report medians:
//   launch_bench --benchmark_filter=Leftover --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/process.h"
#include "core/update/internal/updater.h"

namespace {

namespace fs = std::filesystem;

const fs::path BUILD = TAVLIN_BINARY_DIR;

// Starts argv with the given HOME, waits until `marker` holds "page loaded", kills the
// process group and returns the seconds from the start to the marker.
double time_to_loaded(const std::vector<std::string>& argv, const fs::path& home, const fs::path& marker) {
    fs::remove_all(home);
    fs::create_directories(home);
    fs::remove(marker);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TAVLIN_UPDATE_URL", "https://127.0.0.1:9/", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    double seconds = -1;
    for (int i = 0; i < 60000; ++i) {
        auto text = base::files::try_read_all(marker);
        if (text && text->find("page loaded") != std::string::npos) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seconds;
}

void run(benchmark::State& state, bool program) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    fs::path home = fs::temp_directory_path() / "tavlin-launch-bench";
    fs::path index = BUILD / "ui/dist/index.html";
    for (auto _ : state) {
        double s = program ? time_to_loaded({(BUILD / "Tavlin").string()}, home, home / ".tavlin/startup.log")
                           : time_to_loaded({(BUILD / "bench/bare_window").string(), index.string(),
                                             (home / "marker").string()},
                                            home, home / "marker");
        if (s < 0) {
            state.SkipWithError("the page never loaded");
            return;
        }
        state.SetIterationTime(s);
    }
}

enum Leftover { NONE, DEEP, WIDE };

// Makes what an earlier update left at `folder`, marked as its apply marks it.
void make_leftover(const fs::path& folder, Leftover kind) {
    fs::create_directories(folder);
    base::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (kind == DEEP) {
        base::UniqueFd fd(::dup(top.get()));
        for (int i = 0; i < 19000; ++i) {
            ::mkdirat(fd.get(), "d", 0700);
            fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
    } else {
        for (int d = 0; d < 200; ++d) {
            const std::string dir = std::to_string(d);
            ::mkdirat(top.get(), dir.c_str(), 0700);
            base::UniqueFd fd(::openat(top.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            for (int f = 0; f < 1000; ++f)
                base::UniqueFd(::openat(fd.get(), std::to_string(f).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
    }
    core::update::updater::detail::write_update_folder_mark(top.get(), folder.filename().string());
}

// Starts the installed copy at `app` with a fresh home, an open-file limit of 20,000; the
// seconds to the page load, or -1.
double start_installed(const fs::path& app, const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home);
    const fs::path netns_run = BUILD / "tests" / "netns_run";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TAVLIN_UPDATE_URL", "https://127.0.0.1:9/", 1);
        struct rlimit files {20000, 20000};
        ::setrlimit(RLIMIT_NOFILE, &files);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string program = (app / "Tavlin").string();
        if (::geteuid() == 0 && fs::exists(netns_run))
            ::execl(netns_run.c_str(), netns_run.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    double seconds = -1;
    for (int i = 0; i < 60000; ++i) {
        auto text = base::files::try_read_all(home / ".tavlin/startup.log");
        if (text && text->find("page loaded") != std::string::npos) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seconds;
}

void BM_LaunchBesideLeftover(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    const auto kind = static_cast<Leftover>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("tavlin-leftover-bench." + std::to_string(::getpid()));
    const fs::path app = dir / "apps" / "Tavlin";
    fs::remove_all(dir);
    fs::create_directories(app);
    for (const char* file : {"Tavlin", "cacert.pem", "VERSION"}) fs::copy_file(BUILD / file, app / file);
    fs::create_directory_symlink(BUILD / "ui", app / "ui");
    if (fs::exists(BUILD / "packaging")) fs::create_directory_symlink(BUILD / "packaging", app / "packaging");
    const fs::path leftover = dir / "apps" / "pelmo-update-Bench1";
    const bool second = state.range(1) == 2;
    for (auto _ : state) {
        if (kind != NONE) {
            base::process::run({"rm", "-rf", leftover.string()});
            make_leftover(leftover, kind);
        }
        // The second start is timed after a first that found the whole leftover.
        if (second && start_installed(app, dir / "home") < 0) {
            state.SkipWithError("the page never loaded");
            break;
        }
        const double s = start_installed(app, dir / "home");
        if (s < 0) {
            state.SkipWithError("the page never loaded");
            break;
        }
        state.SetIterationTime(s);
    }
    base::process::run({"rm", "-rf", dir.string()});
}

void BM_BareKitWindow(benchmark::State& state) { run(state, false); }
void BM_ProgramLaunch(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_BareKitWindow)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramLaunch)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchBesideLeftover)
    ->ArgNames({"leftover", "start"})
    ->Args({NONE, 1})
    ->Args({DEEP, 1})
    ->Args({DEEP, 2})
    ->Args({WIDE, 1})
    ->Args({WIDE, 2})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
