// The presigned-URL upload next to the curl command-line tool (`curl -T`), in one run,
// against two servers:
//
// 1. nginx, started here with a configuration of its own on loopback: TLS with a test CA,
//    WebDAV PUT into a temporary folder. Like real object stores it answers
//    "Expect: 100-continue" at once, so curl does not idle. Two comparisons, each side a
//    process (tree) of its own, the two sides taken in turn:
//    - the page's road: 40 files of 40 MB, eight at a time, each through upload_file as the
//      bridge calls it (its 0.2 s CPU measurement included) from eight threads of one
//      process, against `xargs -P 8 curl -T` over the same 40 files; nginx with 4 workers.
//    - one 200 MB file: one upload_file call in a process of its own, or the same call with
//      the CPU measurement answered at once (the file read plus the transfer, the part
//      whose speed the program controls), against one `curl -T`; nginx with 1 worker.
//    Whole-process figures come from wait4 (a process and every child it waited for): wall
//    time, CPU time (user + system) and peak resident memory. Medians of the runs.
// 2. The tests' loopback HTTPS server (C++ over OpenSSL reading into a discard buffer), in
//    process, with Google Benchmark; it too answers 100-continue.
// 3. A cancel while the file is read: an 800 MB file on a loop-mounted ext4 image, its pages
//    dropped from the cache before each run so every read comes from the device, read at
//    the loop device's own speed (its image lies in memory, so this is the fast case) and
//    then throttled to a USB 2 drive's 30 MB/s (a blkio cgroup on the loop device). Each run cancels 300 ms after the read began and times the
//    cancel to the return of upload_file; beside it, the whole read of the same cold file,
//    which is what a cancel waited for when the read ran to its end. In a process of its
//    own, in a private mount namespace; needs root.
//
//   build/release/bench/upload_bench [--runs N] [--road-runs N] [--cancel-runs N]
//                                    [--road-only | --single-only | --nginx-only | --cancel-only]
//                                    [benchmark flags]
// Needs nginx and curl on PATH (scripts/bootstrap installs both).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/process.h"
#include "core/storage/internal/s3_upload.h"
#include "core/storage/s3_upload.h"
#include "platform/https.h"
#include "support/https_server.h"
#include "support/mount_ns.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "stats.h"

extern char** environ;

namespace {

using bench::median;

namespace fs = std::filesystem;
namespace up = core::storage::s3_upload;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_BYTES = 200u * 1000u * 1000u;

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_upload_file(const fs::path& file, std::size_t bytes = FILE_BYTES, std::uint32_t seed = 88172645u) {
    std::string block(1 << 20, '\0');
    std::uint32_t x = seed;
    for (auto& c : block) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    std::ofstream out(file, std::ios::binary);
    for (std::size_t left = bytes; left > 0;) {
        std::size_t n = std::min(left, block.size());
        out.write(block.data(), std::streamsize(n));
        left -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// ---------------------------------------------------------------- the driver process

// One upload_file call as the bridge makes it; exit status 0 on {"ok": true}.
int drive(const std::string& mode, const std::string& file, const std::string& url, const std::string& ca) {
    platform::https::init_tls_trust(ca);
    if (mode == "transfer") up::detail::set_cpu_sampler_for_tests([] { return 0.0; });
    base::Event cancel;
    base::Json r = up::upload_file(file, url, cancel, 100, base::Json::array({fs::path(file).parent_path().string()}));
    if (r != base::Json{{"ok", true}}) {
        std::cerr << "upload_file: " << r.dump() << "\n";
        return 1;
    }
    return 0;
}

// The page's road: `files` uploaded eight at a time from eight threads, each call as the
// bridge makes it; exit status 0 when every call returned {"ok": true}.
int drive_road(const std::vector<std::string>& files, const std::string& url_base, const std::string& ca) {
    platform::https::init_tls_trust(ca);
    base::Event cancel;
    const base::Json roots = base::Json::array({fs::path(files.at(0)).parent_path().string()});
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 8; ++lane)
        lanes.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();) {
                const std::string url = url_base + fs::path(files[i]).filename().string() + "?X-Amz-Signature=0";
                base::Json r = up::upload_file(files[i], url, cancel, 100, roots);
                if (r != base::Json{{"ok", true}}) {
                    std::cerr << "upload_file: " << r.dump() << "\n";
                    ++failures;
                }
            }
        });
    for (auto& t : lanes) t.join();
    return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- child processes

struct Usage {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    double peak_mib = 0;
};

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Runs a command to its end and takes its whole-process figures.
Usage measure(const std::vector<std::string>& argv) {
    auto t0 = Clock::now();
    pid_t pid = spawn(argv);
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) throw std::runtime_error("wait4");
    Usage u;
    u.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    u.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
    u.peak_mib = double(ru.ru_maxrss) / 1024.0;
    return u;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// nginx in the foreground with everything (configuration, certificate, logs, temporary
// bodies, the uploaded files) in a folder of its own; stopped and removed on destruction.
class Nginx {
public:
    explicit Nginx(const fs::path& dir, int workers = 1) : dir_(dir), port_(free_port()) {
        fs::create_directories(dir_ / "dav" / "ours");
        fs::create_directories(dir_ / "dav" / "curl");
        fs::create_directories(dir_ / "tmp");
        const auto cert = test_support::process_ca().issue({"IP:127.0.0.1"});
        write_file(dir_ / "server.pem", cert.cert_pem);
        write_file(dir_ / "server.key", cert.key_pem);
        const std::string d = dir_.string();
        std::string conf;
        // As root the workers would switch to an unprivileged user that cannot write here.
        if (::geteuid() == 0) conf += "user root;\n";
        conf += "daemon off;\nworker_processes " + std::to_string(workers) + ";\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n" +
                "events { worker_connections 64; }\n"
                "http {\n"
                "  access_log off;\n"
                "  client_body_temp_path " + d + "/tmp/body;\n"
                "  proxy_temp_path " + d + "/tmp/proxy;\n"
                "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
                "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                "  scgi_temp_path " + d + "/tmp/scgi;\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
                "    ssl_certificate " + d + "/server.pem;\n"
                "    ssl_certificate_key " + d + "/server.key;\n"
                "    root " + d + "/dav;\n"
                "    client_max_body_size 0;\n"
                "    location / { dav_methods PUT; }\n"
                "  }\n"
                "}\n";
        write_file(dir_ / "nginx.conf", conf);
        pid_ = spawn({"nginx", "-p", d, "-c", d + "/nginx.conf"});
        for (auto until = Clock::now() + std::chrono::seconds(10); !accepts(port_);) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx ended at start-up; see " + d + "/error.log");
            }
            if (Clock::now() > until) throw std::runtime_error("nginx did not listen within 10 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);  // the master stops its worker and exits
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    fs::path dir_;
    int port_;
    pid_t pid_ = -1;
};

struct Series {
    std::vector<double> wall, cpu, peak;
    void add(const Usage& u) {
        wall.push_back(u.wall), cpu.push_back(u.cpu), peak.push_back(u.peak_mib);
    }
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void print_row(const char* name, const Series& s) {
    std::cout << "  " << std::left << std::setw(34) << name << std::right << std::fixed << std::setprecision(3)
              << "wall " << median(s.wall) << " s   CPU " << median(s.cpu) << " s   peak " << std::setprecision(1)
              << median(s.peak) << " MiB\n";
}

constexpr std::size_t ROAD_FILES = 40;
constexpr std::size_t ROAD_FILE_BYTES = 40u * 1000u * 1000u;

int road_comparison(int runs) {
    const test_support::TempDir temp;
    const fs::path& dir = temp.path();
    int rc = 0;
    try {
        fs::create_directories(dir / "files");
        std::vector<std::string> files;
        for (std::size_t i = 0; i < ROAD_FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "clip-%02zu.mp4", i);
            files.push_back((dir / "files" / name).string());
            write_upload_file(files.back(), ROAD_FILE_BYTES, 88172645u + std::uint32_t(i));
        }
        {
            std::ofstream list(dir / "files.txt");
            for (const auto& f : files) list << f << "\n";
        }
        const std::string ca = test_support::process_ca_bundle().string();
        Nginx nginx(dir / "nginx", 4);
        // curl appends the file's name to a URL that ends in "/".
        const std::vector<std::string> curl = {"xargs", "-a", (dir / "files.txt").string(), "-P", "8", "-I", "{}",
                                               "curl", "-sS", "--fail", "--http1.1", "--cacert", ca, "-T", "{}",
                                               "-o", "/dev/null", nginx.url("/curl/")};
        std::vector<std::string> ours = {"/proc/self/exe", "--drive-road", nginx.url("/ours/"), ca};
        ours.insert(ours.end(), files.begin(), files.end());
        std::cout << "nginx (4 workers), the page's road: " << ROAD_FILES << " files of 40 MB, eight at a time, " << runs
                  << " rounds each, taken in turn; load average before: " << load_average() << "\n";
        // One untimed round: the files in the page cache, nginx's folders made.
        measure(curl), measure(ours);
        Series c, o;
        for (int i = 0; i < runs; ++i) {
            c.add(measure(curl));
            o.add(measure(ours));
        }
        for (const auto& f : files)
            for (const char* side : {"ours", "curl"})
                if (fs::file_size(dir / "nginx" / "dav" / side / fs::path(f).filename()) != ROAD_FILE_BYTES)
                    throw std::runtime_error("nginx stored a file of another size");
        std::cout << "medians (whole process trees):\n";
        print_row("xargs -P 8 curl -T", c);
        print_row("upload_file x 8 threads", o);
        const double mb = 1e6;
        std::cout << std::setprecision(2) << "throughput vs curl: " << median(c.wall) / median(o.wall)
                  << "x (goal >= 0.9); CPU vs curl: " << median(o.cpu) / median(c.cpu) << "x (goal <= 1.2)\n"
                  << std::setprecision(1) << "peak memory: " << median(o.peak) << " MiB (goal <= 8 files + 40 MB = "
                  << double(9 * ROAD_FILE_BYTES) / (1 << 20) << " MiB; " << 9 * ROAD_FILE_BYTES / mb << " MB)\n"
                  << "load average after: " << load_average() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "road comparison: " << e.what() << "\n";
        rc = 1;
    }
    return rc;
}

int nginx_comparison(int runs) {
    const test_support::TempDir temp;
    const fs::path& dir = temp.path();
    int rc = 0;
    try {
        const fs::path file = dir / "upload.bin";
        write_upload_file(file);
        const std::string ca = test_support::process_ca_bundle().string();
        Nginx nginx(dir / "nginx");
        const std::vector<std::string> curl = {"curl", "-sS", "--fail", "--http1.1", "--cacert", ca, "-T", file.string(),
                                               "-o", "/dev/null", nginx.url("/curl.bin")};
        auto ours = [&](const char* mode) {
            return std::vector<std::string>{"/proc/self/exe", "--drive", mode, file.string(),
                                            nginx.url("/upload.bin?X-Amz-Signature=0"), ca};
        };
        std::cout << "nginx, 200 MB, " << runs << " runs each, taken in turn; load average before: " << load_average()
                  << "\n";
        // One untimed round: the file in the page cache, nginx's folders made.
        measure(curl), measure(ours("transfer"));
        Series c, full, transfer;
        for (int i = 0; i < runs; ++i) {
            c.add(measure(curl));
            // The two modes swap places each round. Which one follows the process that just
            // freed 200 MB changes what its own 200 MB cost to fault in: with the order fixed,
            // the process that followed curl paid up to twice the CPU of the one after it (on a
            // loaded virtual machine).
            if (i % 2 == 0) {
                full.add(measure(ours("full")));
                transfer.add(measure(ours("transfer")));
            } else {
                transfer.add(measure(ours("transfer")));
                full.add(measure(ours("full")));
            }
        }
        if (fs::file_size(dir / "nginx" / "dav" / "upload.bin") != FILE_BYTES ||
            fs::file_size(dir / "nginx" / "dav" / "curl.bin") != FILE_BYTES)
            throw std::runtime_error("nginx stored a file of another size");
        const auto& row = print_row;
        std::cout << "medians (whole processes):\n";
        row("curl -T", c);
        row("upload_file (CPU sample included)", full);
        row("upload_file (CPU sample at once)", transfer);
        const double cw = median(c.wall), cc = median(c.cpu);
        const double file_mib = double(FILE_BYTES) / (1 << 20);
        std::cout << std::setprecision(2) << "throughput vs curl: whole call " << cw / median(full.wall)
                  << "x (goal >= 0.8), transfer " << cw / median(transfer.wall) << "x\n"
                  << "CPU vs curl: whole call " << median(full.cpu) / cc << "x (goal <= 1.5), transfer "
                  << median(transfer.cpu) / cc << "x\n"
                  << std::setprecision(1) << "peak memory: " << median(full.peak) << " MiB (goal <= file "
                  << file_mib << " MiB + 20 MiB = " << file_mib + 20 << " MiB)\n"
                  << "load average after: " << load_average() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "nginx comparison: " << e.what() << "\n";
        rc = 1;
    }
    return rc;
}

// ---------------------------------------------------------------- in process, test server

struct Fixture {
    test_support::TempDir temp;
    fs::path dir = temp.path();
    fs::path file;
    std::unique_ptr<test_support::HttpsServer> server;

    Fixture() {
        file = dir / "upload.bin";
        write_upload_file(file);
        platform::https::init_tls_trust(test_support::process_ca_bundle());
        server = std::make_unique<test_support::HttpsServer>(test_support::process_ca().issue({"IP:127.0.0.1"}),
                                                              test_support::ServerOptions{.keep_bodies = false});
    }
    ~Fixture() { server.reset(); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, std::vector<double>> seconds_of;

void record(benchmark::State& state, const std::string& key, double seconds) {
    state.SetIterationTime(seconds);
    seconds_of[key].push_back(seconds);
}

void BM_CurlT(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = base::process::run({"curl", "-sS", "--fail", "--http1.1", "--cacert", test_support::process_ca_bundle().string(),
                                     "-T", f.file.string(), "-o", "/dev/null", f.server->url("/curl")});
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r.exit_code != 0) state.SkipWithError(("curl failed: " + r.err).c_str());
        record(state, "curl", s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

void run_upload(benchmark::State& state, const std::string& key) {
    auto& f = fixture();
    base::Event cancel;
    const base::Json roots = base::Json::array({f.dir.string()});
    for (auto _ : state) {
        auto t0 = Clock::now();
        base::Json r = up::upload_file(f.file.string(), f.server->url("/upload?X-Amz-Signature=0"), cancel, 100, roots);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r != base::Json{{"ok", true}}) state.SkipWithError(r.dump().c_str());
        record(state, key, s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

void BM_UploadFile(benchmark::State& state) { run_upload(state, "full"); }

void BM_UploadFileWithoutCpuSample(benchmark::State& state) {
    up::detail::set_cpu_sampler_for_tests([] { return 0.0; });
    run_upload(state, "transfer");
    up::detail::set_cpu_sampler_for_tests(nullptr);
}

// The update channel's artifact download reads the same way: a GET read in 1 MiB pieces,
// next to curl fetching the same body.
std::string& get_body() {
    static std::string body = [] {
        std::string b(FILE_BYTES, 'a');
        for (std::size_t i = 0; i < b.size(); i += 4096) b[i] = char(i >> 12);
        fixture().server->answer("/artifact", {.body = b});
        return b;
    }();
    return body;
}

void BM_HttpsGet(benchmark::State& state) {
    auto& f = fixture();
    get_body();
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = platform::https::GetResponse::open({.url = f.server->url("/artifact"), .user_agent = "Tavlin"});
        std::size_t got = 0;
        for (std::string piece; !(piece = r.read(1 << 20, 60)).empty();) got += piece.size();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got != FILE_BYTES) state.SkipWithError("short body");
        record(state, "get", s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

void BM_CurlGet(benchmark::State& state) {
    auto& f = fixture();
    get_body();
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = base::process::run({"curl", "-sS", "--fail", "--http1.1", "--cacert", test_support::process_ca_bundle().string(),
                                     "-o", "/dev/null", f.server->url("/artifact")});
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r.exit_code != 0) state.SkipWithError(("curl failed: " + r.err).c_str());
        record(state, "curl_get", s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

BENCHMARK(BM_CurlT)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFile)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFileWithoutCpuSample)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpsGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- a cancel during the read

constexpr std::size_t CANCEL_FILE_BYTES = 800u * 1000u * 1000u;
constexpr std::uint64_t USB2_BYTES_PER_SECOND = 30'000'000;

// Reads of one block device by this process held to a rate: a blkio (cgroup v1) group of
// its own, which the process joins, and leaves (back to its group before) when this ends.
class ReadThrottle {
public:
    ReadThrottle(dev_t device, std::uint64_t bytes_per_second) {
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);) {
            const auto colon = line.find(':'), second = line.find(':', colon + 1);
            if (colon == std::string::npos || second == std::string::npos) continue;
            std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
            if (controllers.find(",blkio,") != std::string::npos) before_ = ROOT + line.substr(second + 1);
        }
        if (before_.empty() || !fs::exists(before_ + "/cgroup.procs"))
            throw std::runtime_error("no blkio cgroup (v1) to throttle reads with");
        dir_ = ROOT + "/tavlin_upload_bench_" + std::to_string(::getpid());
        if (::mkdir(dir_.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir_ + ": " + std::strerror(errno));
        try {
            put(dir_ + "/blkio.throttle.read_bps_device",
                std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " " + std::to_string(bytes_per_second));
            put(dir_ + "/cgroup.procs", std::to_string(::getpid()));
        } catch (...) {
            ::rmdir(dir_.c_str());
            throw;
        }
    }
    ~ReadThrottle() {
        try {
            put(before_ + "/cgroup.procs", std::to_string(::getpid()));
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        ::rmdir(dir_.c_str());
    }
    ReadThrottle(const ReadThrottle&) = delete;
    ReadThrottle& operator=(const ReadThrottle&) = delete;

private:
    static void put(const std::string& file, const std::string& text) {
        std::ofstream out(file);
        out << text << std::flush;
        if (!out) throw std::runtime_error("cannot write " + text + " to " + file);
    }
    static inline const std::string ROOT = "/sys/fs/cgroup/blkio";
    std::string before_, dir_;
};

// The file's pages out of the cache, so the next read comes from the device.
void drop_cached(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        throw std::runtime_error("cannot drop the cached pages of " + file);
    ::close(fd);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds from a cancel 300 ms into the read to the return of upload_file.
double cancel_during_read(const std::string& file, const base::Json& roots) {
    drop_cached(file);
    base::Event cancel;
    std::atomic<bool> reading{false}, returned_early{false};
    up::detail::set_block_read_hook_for_tests([&reading](std::size_t) { reading = true; });
    Clock::time_point cancelled_at{};
    std::thread canceller([&] {
        while (!reading && !returned_early) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled_at = Clock::now();
        cancel.set();
    });
    // Nothing listens there: an upload whose read ended before the cancel fails to connect.
    const base::Json r = up::upload_file(file, "https://127.0.0.1:9/clip.mp4", cancel, 100, roots);
    const auto returned = Clock::now();
    returned_early = true;
    canceller.join();
    up::detail::set_block_read_hook_for_tests(nullptr);
    if (r != base::Json{{"ok", false}, {"reason", "cancelled"}})
        throw std::runtime_error("the upload ended otherwise: " + r.dump());
    return std::chrono::duration<double>(returned - cancelled_at).count();
}

// Seconds the whole read of the file takes, from the device or from the page cache.
double whole_read(const std::string& file, bool cold = true) {
    if (cold) drop_cached(file);
    const auto t0 = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file);
    up::detail::FileBytes bytes(CANCEL_FILE_BYTES + 1);
    const auto n = up::detail::read_whole(fd, bytes, CANCEL_FILE_BYTES);
    ::close(fd);
    if (n != CANCEL_FILE_BYTES) throw std::runtime_error("short read");
    return seconds_since(t0);
}

// In a process of its own: the mount namespace needs a single-threaded process to begin.
int cancel_read_run(int runs) {
    std::string why;
    auto box = test_support::MountSandbox::create(&why);
    if (!box) {
        std::cout << "cancel during the read: skipped (needs root for a loop-mounted drive): " << why << "\n";
        return 0;
    }
    try {
        const std::string drive = box->mount_image("/mnt/usb", "ext4", 880);
        const std::string file = drive + "/clip.mp4";
        write_upload_file(file, CANCEL_FILE_BYTES);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file);
        platform::https::init_tls_trust(test_support::process_ca_bundle());
        up::detail::set_cpu_sampler_for_tests([] { return 0.0; });
        const base::Json roots = base::Json::array({drive});

        auto series = [&](auto&& one, int n) {
            std::vector<double> v;
            for (int i = 0; i < n; ++i) v.push_back(one());
            return v;
        };
        std::cout << "cancel 300 ms into the read of an 800 MB file, cold cache, " << runs
                  << " runs; load average before: " << load_average() << "\n";
        std::cout << std::fixed << std::setprecision(3);
        {
            const auto cancels = series([&] { return cancel_during_read(file, roots); }, runs);
            const auto reads = series([&] { return whole_read(file); }, 3);
            std::cout << "  the loop device at its own speed (its image in memory): cancel to return, median "
                      << median(cancels) << " s (max " << *std::max_element(cancels.begin(), cancels.end())
                      << " s); the whole read, median of 3 " << median(reads) << " s\n";
            // The blocks a cancel is looked at between, where they could cost most.
            const auto warm = series([&] { return whole_read(file, false); }, 5);
            std::cout << "  the whole read from the page cache, median of 5: " << median(warm) << " s\n";
        }
        {
            ReadThrottle usb2(st.st_dev, USB2_BYTES_PER_SECOND);
            const auto cancels = series([&] { return cancel_during_read(file, roots); }, runs);
            const double read = whole_read(file);
            std::cout << "  30 MB/s (USB 2): cancel to return, median " << median(cancels) << " s (max "
                      << *std::max_element(cancels.begin(), cancels.end()) << " s); the whole read, one run "
                      << read << " s\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "cancel during the read: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

double median_of(const std::string& key) {
    auto it = seconds_of.find(key);
    return it == seconds_of.end() || it->second.empty() ? 0 : median(it->second);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--drive") return drive(argv[2], argv[3], argv[4], argv[5]);
    if (argc >= 5 && std::string(argv[1]) == "--drive-road")
        return drive_road(std::vector<std::string>(argv + 4, argv + argc), argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--cancel-read") return cancel_read_run(std::max(1, std::atoi(argv[2])));

    int runs = 7, road_runs = 3, cancel_runs = 7;
    bool road = true, single = true, in_process = true, cancel_read = true;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--road-runs" && i + 1 < argc) road_runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cancel-runs" && i + 1 < argc) cancel_runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--nginx-only") in_process = cancel_read = false;
        else if (a == "--road-only") single = in_process = cancel_read = false;
        else if (a == "--single-only") road = in_process = cancel_read = false;
        else if (a == "--cancel-only") road = single = in_process = false;
        else rest.push_back(argv[i]);
    }
    int rc = 0;
    if (road && road_comparison(road_runs) != 0) rc = 1;
    if (single && nginx_comparison(runs) != 0) rc = 1;
    if (cancel_read) {
        std::cout << std::flush;
        int status = 0;
        const pid_t pid = spawn({"/proc/self/exe", "--cancel-read", std::to_string(cancel_runs)});
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
    if (!in_process) return rc;

    int bargc = int(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(bargc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double curl = median_of("curl"), full = median_of("full"), transfer = median_of("transfer");
    if (curl > 0 && full > 0 && transfer > 0) {
        std::cout << "test server, medians of 7, 200 MB: curl -T " << curl << " s; upload_file " << full
                  << " s (throughput " << curl / full << "x curl); without the 0.2 s CPU sample " << transfer << " s ("
                  << curl / transfer << "x curl)\n";
    }
    if (median_of("curl_get") > 0 && median_of("get") > 0)
        std::cout << "GET 200 MB, medians of 3: curl " << median_of("curl_get") << " s; https::GetResponse "
                  << median_of("get") << " s (" << median_of("curl_get") / median_of("get") << "x curl)\n";
    return rc;
}
