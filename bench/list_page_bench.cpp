// A listing of every file below a folder (list_all_files) reaching a real page, against
// the bare call of the bridge object in the same process kind on the same folder (needs a
// display):
//
//   list_page_bench [files] [rounds]      defaults: 100000 5
//
// The folder stands in for the drive (the bridge's drive roots are pointed at it; the walk
// is the real one) and holds `files` files in folders of 400, named as a dashcam names
// them. Each side runs in a fresh process of its own, so each peak (VmHWM) is that side's
// alone:
//   - bare: Api::call("list_all_files", [folder]) `rounds` times; the size of the answer's
//     JSON is taken once, after the timed rounds;
//   - page: a window on a small page whose script calls tavlin.api.list_all_files(folder)
//     `rounds` times, one after the other, timing each from the call to the settled
//     promise in the page's own clock.
// Each side also gives its peak before its first call (the bare process, or the window
// with its page loaded), so the growth an answer causes can be told from what the process
// needs anyway. The page side gives the same two peaks for the window's web process too,
// where the page holds the answer, and its peak after the first call alone: the page
// drops each answer, and what the engine's collector has not yet taken back of earlier
// ones adds to the later peaks. The program prints the median of each side, their
// ratio, and the peaks against the answer's JSON size.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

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
#include "proc_status.h"
#include "stats.h"
#include "page_wait.h"

namespace {


using bench::median;

namespace fs = std::filesystem;

constexpr const char* PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>listing</title>
<script>
  window.done = null;
  window.list = function (root) {
    window.done = null;
    var t0 = performance.now();
    tavlin.api.list_all_files(root).then(function (files) {
      window.done = {ms: performance.now() - t0, files: files.length, last: files[files.length - 1]};
    }, function (e) { window.done = {error: e.message}; });
    return 0;
  };
</script></head><body><p>listing</p></body></html>
)HTML";

void point_roots_at(const std::string& root) {
    core::api::detail::Callees callees = core::api::detail::real_callees();
    callees.external_roots = [root] { return core::api::detail::Roots{root}; };
    core::api::detail::set_callees(callees);
}

// The peak (VmHWM, kB) of the web process below this one, or -1 when there is none.
long web_process_hwm_kb() {
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    long kb = -1;
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status("/proc/" + pid + "/status");
        std::string line, name, parent;
        long hwm = -1;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) parent = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
        }
        if (parent == self && name.rfind("WebKitWebProces", 0) == 0) kb = std::max(kb, hwm);
    }
    ::closedir(proc);
    return kb;
}

void print_side(const std::string& side, const std::vector<double>& ms, long idle_kb) {
    std::cout << side << " median_ms " << median(ms) << " min_ms " << *std::min_element(ms.begin(), ms.end())
              << " max_ms " << *std::max_element(ms.begin(), ms.end()) << " idle_hwm_kb " << idle_kb << " hwm_kb "
              << bench::status_kb("VmHWM") << std::endl;
}

int run_bare(const std::string& root, int rounds) {
    point_roots_at(root);
    core::api::Api api;
    const base::Json args = base::Json::array({root});
    const long idle_kb = bench::status_kb("VmHWM");
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        base::Json files = api.call("list_all_files", args);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    print_side("bare", ms, idle_kb);
    base::Json files = api.call("list_all_files", args);
    std::cout << "bare files " << files.size() << " json_bytes " << base::json::dump(files).size() << std::endl;
    return 0;
}

int run_page(const std::string& root, int rounds) {
    point_roots_at(root);
    kit::WindowOptions options;
    options.title = "listing";
    options.html = PAGE;
    options.js_api = std::make_shared<core::api::Api>();
    options.width = 400;
    options.height = 300;
    auto window = kit::current().create_window(options);
    int status = 0;
    kit::current().start(false, std::nullopt, [&] {
        try {
            bench::wait_for_page_value(*window, "window.tavlin ? true : null", 60);
            const long idle_kb = bench::status_kb("VmHWM");
            const long idle_web_kb = web_process_hwm_kb();
            if (idle_web_kb < 0) throw std::runtime_error("no web process below this one");
            std::vector<double> ms;
            long files = 0, first_web_kb = -1;
            for (int i = 0; i < rounds; ++i) {
                window->evaluate_js("list(" + base::json::dump(root) + ")");
                base::Json done = bench::wait_for_page_value(*window, "window.done", 3600);
                if (done.contains("error")) throw std::runtime_error("the call failed: " + done["error"].dump());
                ms.push_back(done["ms"].get<double>());
                files = done["files"].get<long>();
                if (i == 0) first_web_kb = web_process_hwm_kb();
            }
            print_side("page", ms, idle_kb);
            std::cout << "web idle_hwm_kb " << idle_web_kb << " first_hwm_kb " << first_web_kb << " hwm_kb "
                      << web_process_hwm_kb() << std::endl;
            std::cout << "page files " << files << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "list_page_bench: " << e.what() << "\n";
            status = 1;
        }
        window->destroy();
    });
    return status;
}

// Runs this program again as one side and returns what it printed.
std::string run_side(const std::string& side, const std::string& root, int rounds) {
    std::string out_path = root + "/../" + side + ".out";
    pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* f = std::freopen(out_path.c_str(), "w", stdout);
        (void)f;
        const std::string n = std::to_string(rounds);
        ::execl("/proc/self/exe", "list_page_bench", ("--" + side).c_str(), root.c_str(), n.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(side + " side failed:\n" + text);
    return text;
}

double field(const std::string& text, const std::string& line_start, const std::string& name) {
    std::size_t at = text.find(line_start + " ");
    at = text.find(" " + name + " ", at);
    if (at == std::string::npos) throw std::runtime_error("no " + line_start + " " + name + " in:\n" + text);
    return std::atof(text.c_str() + at + name.size() + 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--bare") return run_bare(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "--page") {
        const int status = run_page(argv[2], std::atoi(argv[3]));
        std::cout.flush();
        ::_exit(status);
    }
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    std::string home_pattern = (fs::temp_directory_path() / "tavlin-listing-XXXXXX").string();
    if (::mkdtemp(home_pattern.data()) == nullptr) return 2;
    const fs::path home = home_pattern;
    const fs::path drive = home / "drive";
    for (int i = 0; i < files; ++i) {
        const std::string event = "2024-05-" + std::to_string(10 + i / 40000) + "_" + std::to_string(10 + i / 400 % 100) + "-00-00";
        const fs::path folder = drive / "TeslaCam" / "SavedClips" / event;
        if (i % 400 == 0) fs::create_directories(folder);
        std::ofstream(folder / (event + "-front-" + std::to_string(i) + ".mp4")) << "clip";
    }
    ::setenv("HOME", home.c_str(), 1);
    const std::string root = fs::canonical(drive).string();
    int status = 0;
    try {
        const std::string bare = run_side("bare", root, rounds);
        const std::string page = run_side("page", root, rounds);
        std::cout << bare << page;
        const double json_mb = field(bare, "bare", "json_bytes") / 1e6;
        const double bare_ms = field(bare, "bare", "median_ms"), page_ms = field(page, "page", "median_ms");
        const double page_hwm = field(page, "page", "hwm_kb") * 1024 / 1e6;
        const double page_idle = field(page, "page", "idle_hwm_kb") * 1024 / 1e6;
        const double bare_hwm = field(bare, "bare", "hwm_kb") * 1024 / 1e6;
        const double web_hwm = field(page, "web", "hwm_kb") * 1024 / 1e6;
        const double web_idle = field(page, "web", "idle_hwm_kb") * 1024 / 1e6;
        const double web_first = field(page, "web", "first_hwm_kb") * 1024 / 1e6;
        std::cout << files << " files, answer " << json_mb << " MB of JSON\n"
                  << "to the page / bare call (medians): " << page_ms << " ms / " << bare_ms
                  << " ms = " << page_ms / bare_ms << "\n"
                  << "page process peak " << page_hwm << " MB = " << page_hwm / json_mb << "x the JSON ("
                  << (page_hwm - page_idle) / json_mb << "x above its " << page_idle << " MB before the first call)\n"
                  << "web process peak " << web_hwm << " MB = " << web_hwm / json_mb << "x the JSON ("
                  << (web_hwm - web_idle) / json_mb << "x above its " << web_idle << " MB before the first call; "
                  << web_first << " MB = " << web_first / json_mb << "x after the first call)\n"
                  << "bare process peak " << bare_hwm << " MB = " << bare_hwm / json_mb << "x the JSON\n";
        if (field(page, "page", "files") != field(bare, "bare", "files")) {
            std::cerr << "list_page_bench: the page got another number of files than the bare call\n";
            status = 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "list_page_bench: " << e.what() << "\n";
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
}
