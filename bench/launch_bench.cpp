// Launch to the main window's first page load, next to a bare kit window loading the same
// page from the same build, in the same run. Needs a display (Xvfb) and the built program.
// The update check is pointed at a local port where nothing listens, so it ends at once.
#include <signal.h>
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

void BM_BareKitWindow(benchmark::State& state) { run(state, false); }
void BM_ProgramLaunch(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_BareKitWindow)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramLaunch)->UseManualTime()->Iterations(10)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
