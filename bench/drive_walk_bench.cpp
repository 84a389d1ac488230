// The page's polls (get_drives and record_upload, one after the other, as the page polls)
// while it keeps sixteen drive walks in flight, through the real bridge object in a real
// window (needs a display):
//
//   drive_walk_bench [polls] [files] [walks]      defaults: 200 40000 16
//
// The walks are list_all_files over a folder of `files` files that stands in for the
// drive (the bridge's drive roots are pointed at it; the walk itself is the real one),
// each restarted as soon as it ends, so `walks` of them are in flight all the time. The
// baseline polls run in the same process with no walk going on. The program prints the
// median and the 90th percentile wait of each kind of poll, and how many walks ended
// while the polls ran.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/api.h"
#include "core/internal/api.h"
#include "core/storage/footage.h"
#include "kit/kit.h"
#include "page_wait.h"

namespace {


namespace fs = std::filesystem;

constexpr const char* PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>drive walks</title>
<script>
  window.walks = {running: 0, ended: 0, failed: 0, stop: false};
  window.walk = function (root, n) {
    function one() {
      window.walks.running++;
      tavlin.api.list_all_files(root).then(function (files) {
        window.walks.running--; window.walks.ended++; window.walks.files = files.length;
        if (!window.walks.stop) one();
      }, function (e) {
        window.walks.running--; window.walks.failed++; window.walks.error = e.message;
      });
    }
    for (var i = 0; i < n; i++) one();
    return 0;
  };
  window.polled = null;
  window.poll = function (n) {
    window.polled = null;
    var drives = [], records = [], i = 0;
    function next() {
      if (i === n) { window.polled = {get_drives: drives, record_upload: records}; return; }
      var t0 = performance.now(), k = i++;
      var p = k % 2 ? tavlin.api.get_drives() : tavlin.api.record_upload({minute: k, name: 'clip' + k});
      p.then(function () { (k % 2 ? drives : records).push(performance.now() - t0); next(); },
             function (e) { window.polled = {error: e.message}; });
    }
    next();
    return 0;
  };
</script></head><body><p>drive walks</p></body></html>
)HTML";

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const std::string& title, const base::Json& polled) {
    if (polled.contains("error")) throw std::runtime_error("a poll failed: " + polled["error"].get<std::string>());
    for (const char* kind : {"get_drives", "record_upload"}) {
        std::vector<double> ms = polled[kind].get<std::vector<double>>();
        std::cout << title << " " << kind << ": median " << percentile(ms, 0.5) << " ms, p90 " << percentile(ms, 0.9)
                  << " ms, max " << percentile(ms, 1.0) << " ms over " << ms.size() << " polls" << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::atoi(argv[1]) : 200;
    const int files = argc > 2 ? std::atoi(argv[2]) : 40000;
    const int walks = argc > 3 ? std::atoi(argv[3]) : 16;

    std::string home_pattern = (fs::temp_directory_path() / "tavlin-walk-XXXXXX").string();
    if (::mkdtemp(home_pattern.data()) == nullptr) return 2;
    const fs::path home = home_pattern;
    const fs::path drive = home / "drive";
    // A dashcam's layout: clips in folders of a few hundred.
    for (int i = 0; i < files; ++i) {
        const fs::path folder = drive / "TeslaCam" / "SavedClips" / ("event-" + std::to_string(i / 400));
        if (i % 400 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("2024-05-01_10-00-00-front-" + std::to_string(i) + ".mp4")) << "x";
    }
    ::setenv("HOME", home.c_str(), 1);
    core::storage::footage::init_staging_dir(home / ".tavlin");
    core::api::detail::Callees callees = core::api::detail::real_callees();
    const std::string root = fs::canonical(drive).string();
    callees.external_roots = [root] { return core::api::detail::Roots{root}; };
    core::api::detail::set_callees(callees);

    kit::WindowOptions options;
    options.title = "drive walks";
    options.html = PAGE;
    options.js_api = std::make_shared<core::api::Api>();
    options.width = 400;
    options.height = 300;
    auto window = kit::current().create_window(options);
    int status = 0;
    kit::current().start(false, std::nullopt, [&] {
        try {
            bench::wait_for_page_value(*window, "window.tavlin ? true : null", 60);
            window->evaluate_js("poll(20)");  // warm-up: the lanes' workers start, the page compiles
            bench::wait_for_page_value(*window, "window.polled", 600);
            window->evaluate_js("poll(" + std::to_string(polls) + ")");
            report("no walk in flight     ", bench::wait_for_page_value(*window, "window.polled", 600));

            window->evaluate_js("walk(" + base::json::dump(root) + ", " + std::to_string(walks) + ")");
            bench::wait_for_page_value(*window, "window.walks.ended > 0 || window.walks.failed > 0 || null", 600);
            const base::Json before = window->evaluate_js("window.walks");
            window->evaluate_js("poll(" + std::to_string(polls) + ")");
            report(std::to_string(walks) + " walks in flight   ", bench::wait_for_page_value(*window, "window.polled", 3600));
            const base::Json after = window->evaluate_js("window.walks.stop = true, window.walks");
            std::cout << "walks ended while the polls ran: " << after["ended"].get<long>() - before["ended"].get<long>()
                      << " (" << after["files"] << " files each), failed: " << after["failed"]
                      << (after.contains("error") ? " (" + after["error"].dump() + ")" : std::string()) << "\n";
            bench::wait_for_page_value(*window, "window.walks.running === 0 || null", 3600);
        } catch (const std::exception& e) {
            std::cerr << "drive_walk_bench: " << e.what() << "\n";
            status = 1;
        }
        window->destroy();
    });
    std::error_code ec;
    fs::remove_all(home, ec);
    std::cout.flush();
    ::_exit(status);
}
