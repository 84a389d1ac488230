// The real program answering the page's log_diag with a 10 MB text: one call, and three
// calls at once; and its sign-in methods given a 10 MB URL, eight calls at once (each
// logs the URL, and the browser launcher refuses so long an argument); timed in the page
// from the call to its answer. Each iteration launches the
// built program on a page of its own (a copy of the program beside a page that makes the
// calls once the bridge is ready) and reads the page's timing from the log. Needs a display
// (Xvfb) and the tests' netns_run. The peak_added_MiB counter is the program's peak resident memory (VmHWM) above its
// resident memory at rest, just before the calls. Report medians:
//   build/release/bench/page_log_diag_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/files.h"

namespace {

namespace fs = std::filesystem;

// TAVLIN_BENCH_BUILD names another build folder, to measure an earlier build as the baseline.
const fs::path BUILD = std::getenv("TAVLIN_BENCH_BUILD") ? std::getenv("TAVLIN_BENCH_BUILD") : TAVLIN_BINARY_DIR;
const fs::path NETNS_RUN = BUILD / "tests" / "netns_run";

// The page: once the bridge is ready it builds a 10 MB line (a secret 63 encodings deep
// before a long plain stretch: the costliest shape to mask), says it is about to start,
// waits for the memory at rest to be read, then makes `calls` calls at once and logs how
// long they took. `call` is the call made with the line.
std::string page(int calls, const std::string& call) {
    return R"(<!doctype html><meta charset="utf-8"><script>
window.addEventListener('tavlinready', function () {
  if (window.started) return;
  window.started = true;
  var chain = '%3D';
  for (var i = 1; i < 63; i++) chain = chain.replace('%', '%25');
  var line = 'pelmo://app-open?oid' + chain + 'x&state=' + 'a'.repeat(10 * 1024 * 1024);
  var api = window.tavlin.api;
  api.log_diag('bench start').then(function () {
    setTimeout(function () {
      var t0 = performance.now();
      var calls = [];
      for (var i = 0; i < )" +
           std::to_string(calls) + R"(; i++) calls.push()" + call + R"();
      Promise.all(calls).then(function () {
        var ms = performance.now() - t0;
        return api.log_diag('bench ms=' + ms.toFixed(1) + ' done');
      });
    }, 1000);
  });
});
</script>)";
}

// The program's files beside a page of our own: the program finds its data files beside
// its real path, so the executable is copied, not linked.
fs::path make_app(const fs::path& dir, int calls, const std::string& call) {
    fs::remove_all(dir);
    fs::create_directories(dir / "ui/dist");
    fs::copy_file(BUILD / "Tavlin", dir / "Tavlin");
    for (const char* name : {"VERSION", "cacert.pem"}) fs::copy_file(BUILD / name, dir / name);
    fs::copy(BUILD / "packaging", dir / "packaging", fs::copy_options::recursive);
    std::ofstream(dir / "ui/dist/index.html") << page(calls, call);
    return dir / "Tavlin";
}

long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

struct Run {
    double seconds = -1;
    double peak_added_mib = 0;
};

Run run_once(const fs::path& program, const fs::path& home) {
    fs::remove_all(home);
    fs::create_directories(home);
    const fs::path log = home / ".tavlin/startup.log";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TAVLIN_UPDATE_URL", "https://127.0.0.1:9/", 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        // A network namespace of its own: the single-instance port is machine-wide, and an
        // instance that a test elsewhere holds would take this launch's page.
        ::execl(NETNS_RUN.c_str(), NETNS_RUN.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Run run;
    long at_rest = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return run;  // ended before its page did
        const std::string text = base::files::try_read_all(log).value_or("");
        if (at_rest < 0 && text.find("bench start") != std::string::npos) at_rest = status_kb(pid, "VmRSS");
        if (const std::size_t at = text.find("bench ms="); at != std::string::npos && text.find(" done", at) != std::string::npos) {
            run.seconds = std::atof(text.c_str() + at + 9) / 1000.0;
            run.peak_added_mib = static_cast<double>(status_kb(pid, "VmHWM") - at_rest) / 1024.0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return run;
}

void run_page(benchmark::State& state, const std::string& call) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    const int calls = static_cast<int>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("tavlin-page-log-bench." + std::to_string(::getpid()));
    const fs::path program = make_app(dir / "app", calls, call);
    double peak = 0;
    for (auto _ : state) {
        const Run run = run_once(program, dir / "home");
        if (run.seconds < 0) {
            state.SkipWithError("the page's calls never finished");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_added_mib);
    }
    state.counters["peak_added_MiB"] = peak;
    fs::remove_all(dir);
}

void BM_PageLogDiag10MB(benchmark::State& state) { run_page(state, "api.log_diag(line)"); }
// A time-out of 0: the answer comes as soon as the URL is logged and the launcher started.
void BM_PageSignIn10MB(benchmark::State& state) { run_page(state, "api.open_google_signin('https://accounts.example/auth?redirect_uri=' + line, 0)"); }

BENCHMARK(BM_PageLogDiag10MB)->Arg(1)->Arg(3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSignIn10MB)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
