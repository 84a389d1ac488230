// A burst of records on a long upload history (needs a display for its second half):
//
//   history_burst_bench [rounds] [records] [burst]      defaults: 7 100000 24
//
// Each round writes a history of `records` records (about 280 bytes each, as the page's
// records are) from outside, then `burst` calls record one record each, all at once, and
// the round is timed until the last call has returned. After each round the file is read
// back and must hold records + burst records.
//
// 1. Direct: `burst` threads call core::history::record_upload. "cold": the first calls
//    after the file was written from outside, so the history is read and parsed first;
//    "warm": after one load_history (the page reads the history before its uploads).
// 2. Through the page: a real window whose page fires `burst` record_upload calls at once
//    and, from 5 ms later until the last of them settles, a get_drives poll every 50 ms,
//    each timed from call to answer. The history is warm, as in 1.
//
// The program prints medians over the rounds (and min/max beside them), and the memory
// the process holds with the history kept.
//
//   history_burst_bench --scale [rounds] [records]      defaults: 5 1000000
//
// A history of years: each round copies a history of `records` records into place with
// fsync (the baseline: the least a record must do is write the whole file again), then
// one record_upload, the first since the file changed, so it reads the whole history
// (the first record of a process), then one load_history. Each call runs on a thread of
// its own, as bridge calls do. It prints medians beside the copy's, and the memory the
// process keeps after each call as the system counts it (no malloc_trim first: memory the
// allocator keeps is memory the machine does not have).
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/api.h"
#include "core/history.h"
#include "core/storage/footage.h"
#include "kit/kit.h"
#include "proc_status.h"
#include "stats.h"
#include "page_wait.h"

namespace {


using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>history burst</title>
<script>
  window.round = null;
  window.burst = function (n) {
    window.round = null;
    var t0 = performance.now(), calls = [], polls = [], settled = false;
    for (var i = 0; i < n; i++)
      calls.push(tavlin.api.record_upload({minute: '2026-03-08_00-00-' + i, camera: 'front', burst: i}));
    function poll() {
      if (settled) return;
      var p0 = performance.now();
      tavlin.api.get_drives().then(function () { polls.push(performance.now() - p0); },
                                   function () { polls.push(-1); });
      setTimeout(poll, 50);
    }
    setTimeout(poll, 5);
    Promise.allSettled(calls).then(function (outcomes) {
      settled = true;
      var ms = performance.now() - t0, failed = 0, first = null;
      outcomes.forEach(function (o) {
        if (o.status !== 'fulfilled') { failed++; first = first || o.reason.message; }
      });
      // The polls still in flight answer soon; their times count too.
      setTimeout(function () { window.round = {ms: ms, failed: failed, first: first, polls: polls}; }, 300);
    });
    return 0;
  };
</script></head><body><p>history burst</p></body></html>
)HTML";

std::string figures(const std::vector<double>& v) {
    return "median " + std::to_string(median(v)) + " ms (min " + std::to_string(*std::min_element(v.begin(), v.end())) +
           ", max " + std::to_string(*std::max_element(v.begin(), v.end())) + ")";
}

// The i-th record of a seeded history: the size of a real upload's record.
base::Json seeded_record(int i) {
    return base::Json{
        {"minute", "2026-03-07_23-59-30"},
        {"camera", "front"},
        {"file", "2026-03-07_23-59-30-front.mp4"},
        {"size_bytes", 31457280 + i},
        {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {"uploaded_at", "2026-03-08T00:01:02.123456+05:45"},
        {"key", "uploads/5c1e/2026-03-07/" + std::to_string(i) + ".csv"},
    };
}

// The history as another program (or an earlier run) left it.
std::string seed_text(int records) {
    base::Json many = base::Json::array();
    for (int i = 0; i < records; ++i) {
        many.push_back(seeded_record(i));
    }
    return base::json::dump(many, {.indent = 2});
}

fs::path history_file() { return fs::path(::getenv("HOME")) / ".tavlin" / "upload_history.json"; }

std::size_t history_length() { return base::json::parse(base::files::read_all(history_file())).size(); }

double direct_round(const std::string& seed, int burst, bool warm) {
    base::files::write_replace(history_file(), seed);
    if (warm) (void)core::history::load_history();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < burst; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go) std::this_thread::yield();
            core::history::record_upload(base::Json{{"minute", "2026-03-08_00-00-00"}, {"burst", t}});
        });
    }
    while (ready < burst) std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The text of a history of `records` records as the program lays it out, built element by
// element so that the benchmark itself never holds the tree.
std::string layout_text(int records) {
    std::string text = "[";
    for (int i = 0; i < records; ++i) {
        text += i == 0 ? "\n  " : ",\n  ";
        const std::string element = base::json::dump(seeded_record(i), {.indent = 2});
        for (char c : element) {
            text.push_back(c);
            if (c == '\n') text += "  ";
        }
    }
    text += records == 0 ? "]" : "\n]";
    return text;
}

template <class F>
double timed_on_thread(F&& work) {
    double ms = 0;
    std::thread([&] {
        const auto t0 = Clock::now();
        work();
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }).join();
    return ms;
}

int scale(int rounds, int records) {
    std::string home_pattern = (fs::current_path() / "tavlin-history-XXXXXX").string();
    if (::mkdtemp(home_pattern.data()) == nullptr) return 2;
    const fs::path home = home_pattern;
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directories(home / ".tavlin");
    const fs::path master = home / "history-master.json";
    std::size_t file_bytes = 0;
    {
        const std::string text = layout_text(records);
        file_bytes = text.size();
        base::files::write_replace(master, text);
    }
    const double file_mib = static_cast<double>(file_bytes) / (1024.0 * 1024.0);
    std::cout << "history of " << records << " records, " << file_mib << " MiB; " << rounds << " rounds\n";
    ::malloc_trim(0);  // the seed's making is not the history's
    const long base_kb = bench::status_kb("VmRSS");

    int status = 0;
    std::vector<double> copy, first, load, kept_record, kept_load;
    for (int i = 0; i < rounds; ++i) {
        // The baseline, which also puts the file in place as another writer would.
        copy.push_back(timed_on_thread([&] { base::files::write_replace(history_file(), base::files::read_all(master)); }));
        first.push_back(timed_on_thread([] { core::history::record_upload(base::Json{{"round", 1}}); }));
        kept_record.push_back(static_cast<double>(bench::status_kb("VmRSS") - base_kb) / 1024.0);
        std::size_t length = 0;
        load.push_back(timed_on_thread([&] { length = core::history::load_history().size(); }));
        kept_load.push_back(static_cast<double>(bench::status_kb("VmRSS") - base_kb) / 1024.0);
        if (length != static_cast<std::size_t>(records) + 1) {
            std::cerr << "history_burst_bench: the history held " << length << " records\n";
            status = 1;
        }
    }
    const double c = median(copy), f = median(first);
    std::cout << "copy of the file with fsync (baseline): " << figures(copy) << "\n";
    std::cout << "first record of the process: " << figures(first) << ", " << f / c << "x the copy\n";
    std::cout << "load_history: " << figures(load) << "\n";
    std::cout << "memory kept after the record: median " << median(kept_record) << " MiB, "
              << median(kept_record) / file_mib << "x the file\n";
    std::cout << "memory kept after load_history (its answer freed): median " << median(kept_load) << " MiB, "
              << median(kept_load) / file_mib << "x the file\n";
    std::cout << "peak resident: " << bench::status_kb("VmHWM") / 1024 << " MiB\n";
    std::error_code ec;
    fs::remove_all(home, ec);
    std::cout.flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--scale") {
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
        const int records = argc > 3 ? std::atoi(argv[3]) : 1000000;
        ::_exit(scale(rounds, records));
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int records = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int burst = argc > 3 ? std::atoi(argv[3]) : 24;
    const std::size_t expected = static_cast<std::size_t>(records) + static_cast<std::size_t>(burst);

    // On the disk the user's home is on (not /tmp, which may be memory), so fsync costs what it costs.
    std::string home_pattern = (fs::current_path() / "tavlin-history-XXXXXX").string();
    if (::mkdtemp(home_pattern.data()) == nullptr) return 2;
    const fs::path home = home_pattern;
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directories(home / ".tavlin");
    core::storage::footage::init_staging_dir(home / ".tavlin");

    const std::string seed = seed_text(records);
    std::cout << "history of " << records << " records, " << seed.size() / (1024.0 * 1024.0) << " MiB; " << burst
              << " records at once; " << rounds << " rounds\n";
    int status = 0;
    long short_rounds = 0;
    std::vector<double> cold, warm;
    for (int i = 0; i < rounds; ++i) {
        cold.push_back(direct_round(seed, burst, false));
        short_rounds += history_length() != expected;
        warm.push_back(direct_round(seed, burst, true));
        short_rounds += history_length() != expected;
    }
    std::cout << "direct, cold history: all confirmed after " << figures(cold) << "\n";
    std::cout << "direct, warm history: all confirmed after " << figures(warm) << "\n";
    // Freed memory goes back to the system first, so what stays resident is what is held.
    ::malloc_trim(0);
    std::cout << "memory: " << bench::status_kb("VmRSS") / 1024 << " MiB resident with the history kept (the seed's "
              << seed.size() / (1024 * 1024) << " MiB text included), peak " << bench::status_kb("VmHWM") / 1024
              << " MiB\n";

    if (const char* display = ::getenv("DISPLAY"); display == nullptr || *display == '\0') {
        std::cout << "no DISPLAY: the run through the page is left out\n";
    } else {
        kit::WindowOptions options;
        options.title = "history burst";
        options.html = PAGE;
        options.js_api = std::make_shared<core::api::Api>();
        options.width = 400;
        options.height = 300;
        auto window = kit::current().create_window(options);
        std::vector<double> confirmed, poll_median, poll_max;
        long polls = 0, failed = 0;
        kit::current().start(false, std::nullopt, [&] {
            try {
                bench::wait_for_page_value(*window, "window.tavlin ? true : null", 60);
                for (int i = 0; i <= rounds; ++i) {  // round 0 warms the lanes' workers and the page
                    base::files::write_replace(history_file(), seed);
                    (void)core::history::load_history();
                    window->evaluate_js("burst(" + std::to_string(burst) + ")");
                    const base::Json r = bench::wait_for_page_value(*window, "window.round", 600);
                    short_rounds += history_length() != expected;
                    if (i == 0) continue;
                    confirmed.push_back(r["ms"].get<double>());
                    std::vector<double> times;
                    for (const base::Json& p : r["polls"]) times.push_back(p.get<double>());
                    failed += r["failed"].get<long>();
                    if (r["first"].is_string()) std::cerr << "a record failed: " << r["first"] << "\n";
                    polls += static_cast<long>(times.size());
                    if (times.empty()) continue;
                    poll_median.push_back(median(times));
                    poll_max.push_back(*std::max_element(times.begin(), times.end()));
                }
                std::cout << "page, warm history: all " << burst << " confirmed after " << figures(confirmed)
                          << "; records failed " << failed << "\n";
                if (!poll_median.empty()) {
                    std::cout << "page: get_drives during the burst (" << polls << " polls): per-round median "
                              << figures(poll_median) << "; per-round slowest " << figures(poll_max) << "\n";
                }
            } catch (const std::exception& e) {
                std::cerr << "history_burst_bench: " << e.what() << "\n";
                status = 1;
            }
            window->destroy();
        });
    }
    std::cout << "rounds whose history did not hold " << expected << " records: " << short_rounds << "\n";
    std::error_code ec;
    fs::remove_all(home, ec);
    std::cout.flush();
    ::_exit(status != 0 ? status : short_rounds != 0 ? 1 : 0);
}
