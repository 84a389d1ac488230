// A page's burst of quick bridge calls beside held sign-in and reset waits, through the
// real bridge object in a real window (needs a display):
//
//   bridge_burst_bench [rounds] [burst] [waits]      defaults: 9 1000 128
//
// The page fires `burst` calls at once, record_upload and get_drives taking turns, and
// times until every one has settled. The baseline rounds run with nothing else going on;
// then the page starts `waits` sign-in and reset waits (Google, Apple, reset link, in
// turn, each for an hour) and the same rounds run again while all of them are held. The
// history is emptied before each round, so every round writes the same records. The
// program prints the median of each set of rounds, how many calls were answered and
// refused, how many waits were still held, and the most threads the process had.
//
// The home folder is a fresh one under /tmp, and the browser launcher on PATH is a
// stand-in that does nothing, so no browser opens.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/api.h"
#include "core/storage/footage.h"
#include "kit/kit.h"
#include "proc_status.h"
#include "stats.h"
#include "page_wait.h"

namespace {


using bench::median;

namespace fs = std::filesystem;

constexpr const char* PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge burst</title>
<script>
  window.held = {started: 0, settled: 0};
  window.hold = function (n) {
    for (var i = 0; i < n; i++) {
      var p = i % 3 === 0 ? tavlin.api.open_google_signin('https://accounts.example/o?i=' + i, 3600)
            : i % 3 === 1 ? tavlin.api.open_apple_signin('https://appleid.example/auth?i=' + i, 3600)
            : tavlin.api.wait_for_reset_password_callback(3600);
      window.held.started++;
      p.then(function (r) { window.held.settled++; window.held.last = r; },
             function (e) { window.held.settled++; window.held.last = e.message; });
    }
    return 0;
  };
  window.round = null;
  window.burst = function (n) {
    window.round = null;
    // A refused step must not stall the round: a bridge that refuses calls is measured too.
    function go() {
      var t0 = performance.now(), calls = [];
      for (var i = 0; i < n; i++)
        calls.push(i % 2 ? tavlin.api.get_drives() : tavlin.api.record_upload({minute: i, name: 'clip' + i}));
      Promise.allSettled(calls).then(function (outcomes) {
        var ms = performance.now() - t0, ok = 0, refused = 0, failed = 0, first = null;
        outcomes.forEach(function (o) {
          if (o.status === 'fulfilled') { ok++; return; }
          if (/too many|no thread/.test(o.reason.message)) refused++; else failed++;
          first = first || o.reason.message;
        });
        function done(records) {
          window.round = {ms: ms, ok: ok, refused: refused, failed: failed, first: first, records: records};
        }
        tavlin.api.get_upload_history().then(function (h) { done(h.length); }, function () { done(-1); });
      });
    }
    tavlin.api.clear_upload_history().then(go, go);
    return 0;
  };
</script></head><body><p>bridge burst</p></body></html>
)HTML";

struct Round {
    double ms = 0;
    long ok = 0, refused = 0, failed = 0, records = 0;
    std::string first_error;
};

Round run_round(kit::Window& w, int burst) {
    w.evaluate_js("burst(" + std::to_string(burst) + ")");
    base::Json r = bench::wait_for_page_value(w, "window.round", 600);
    Round out;
    out.ms = r["ms"].get<double>();
    out.ok = r["ok"].get<long>();
    out.refused = r["refused"].get<long>();
    out.failed = r["failed"].get<long>();
    out.records = r["records"].get<long>();
    if (r["first"].is_string()) out.first_error = r["first"].get<std::string>();
    return out;
}

// Runs the rounds and prints their figures; returns the median time.
double report(const std::string& title, const std::vector<Round>& rounds, int burst) {
    std::vector<double> ms;
    long ok = 0, refused = 0, failed = 0, short_history = 0;
    std::string first;
    for (const Round& r : rounds) {
        ms.push_back(r.ms);
        ok += r.ok;
        refused += r.refused;
        failed += r.failed;
        short_history += r.records != burst / 2;
        if (first.empty()) first = r.first_error;
    }
    const double m = median(ms);
    std::cout << title << ": median " << m << " ms for " << burst << " calls (min " << *std::min_element(ms.begin(), ms.end())
              << ", max " << *std::max_element(ms.begin(), ms.end()) << "); answered " << ok << ", refused " << refused
              << ", failed otherwise " << failed << " of " << rounds.size() * static_cast<std::size_t>(burst)
              << "; rounds with a record missing " << short_history << (first.empty() ? "" : "; first error: " + first)
              << "\n";
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int waits = argc > 3 ? std::atoi(argv[3]) : 128;

    std::string home_pattern = (fs::temp_directory_path() / "tavlin-burst-XXXXXX").string();
    if (::mkdtemp(home_pattern.data()) == nullptr) return 2;
    const fs::path home = home_pattern;
    fs::create_directories(home / "bin");
    std::ofstream(home / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", ((home / "bin").string() + ":" + ::getenv("PATH")).c_str(), 1);
    core::storage::footage::init_staging_dir(home / ".tavlin");

    std::atomic<bool> sampling{true};
    std::atomic<long> peak_threads{0};
    std::thread sampler([&] {
        while (sampling) {
            long n = bench::status_kb("Threads");  // a plain count, read the same way
            if (n > peak_threads) peak_threads = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    kit::WindowOptions options;
    options.title = "bridge burst";
    options.html = PAGE;
    options.js_api = std::make_shared<core::api::Api>();
    options.width = 400;
    options.height = 300;
    auto window = kit::current().create_window(options);
    int status = 0;
    kit::current().start(false, std::nullopt, [&] {
        try {
            bench::wait_for_page_value(*window, "window.tavlin ? true : null", 60);
            run_round(*window, burst);  // warm-up: the lanes' workers start, the page compiles
            std::vector<Round> baseline, loaded;
            for (int i = 0; i < rounds; ++i) baseline.push_back(run_round(*window, burst));
            const long threads_before = bench::status_kb("Threads");

            window->evaluate_js("hold(" + std::to_string(waits) + ")");
            // The waits are held once each has a thread of its own.
            const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (bench::status_kb("Threads") < threads_before + waits && std::chrono::steady_clock::now() < held_by)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int i = 0; i < rounds; ++i) loaded.push_back(run_round(*window, burst));
            const base::Json held = window->evaluate_js("window.held");

            const double base_ms = report("no waits held      ", baseline, burst);
            const double load_ms = report("with waits held    ", loaded, burst);
            std::cout << "waits started " << held["started"] << ", settled while the bursts ran " << held["settled"]
                      << (held.contains("last") ? " (last: " + held["last"].dump() + ")" : std::string()) << "\n";
            std::cout << "threads: " << threads_before << " before the waits, peak " << peak_threads.load()
                      << " over the whole run\n";
            std::cout << "median with waits held / median without: " << load_ms / base_ms << "\n";
        } catch (const std::exception& e) {
            std::cerr << "bridge_burst_bench: " << e.what() << "\n";
            status = 1;
        }
        sampling = false;
        window->destroy();
    });
    sampler.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    std::cout.flush();
    // The held waits still block their threads; ending at once runs no static destructor
    // under them.
    ::_exit(status);
}
