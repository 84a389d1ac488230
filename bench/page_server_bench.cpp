// A real page request (GET /index.html, as the web view makes it) against the window's
// page server while other local connections are held open: none (the baseline, same run),
// 1,000 silent ones, and 1,000 that drip a byte of their head now and then (slowloris).
// The figure to hold is the median wait beside 1,000 held connections: within 100 ms.
//
//   build/release/bench/page_server_bench --benchmark_repetitions=5
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/page_server.h"

namespace {

namespace fs = std::filesystem;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to the page server");
    return fd;
}

// One whole request and answer on a new connection; the answer's bytes.
std::size_t real_request(std::uint16_t port) {
    int fd = connect_to(port);
    std::string raw = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size()))
        throw std::runtime_error("send failed");
    std::size_t total = 0;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

struct Site {
    Site() {
        char pattern[] = "/tmp/tavlin-page-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
        // About the size of a built interface's entry page.
        std::ofstream(dir / "index.html") << "<!doctype html><title>Pelmo</title>" << std::string(2000, 'x');
        server = kit::PageServer::for_folder(dir);
    }
    ~Site() {
        server.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::unique_ptr<kit::PageServer> server;
};

// held: 0 none, 1 silent, 2 dripping.
void BM_RealRequestBeside(benchmark::State& state) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    Site site;
    const std::uint16_t port = site.server->port();
    const int count = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        held.push_back(connect_to(port));
        if (kind == 2) {
            std::string part = "GET /index.html HTTP/1.1\r\nX-Drip: a";
            ::send(held.back(), part.data(), part.size(), MSG_NOSIGNAL);
        }
    }
    for (auto _ : state) {
        if (kind == 2) {
            for (int fd : held) ::send(fd, "b", 1, MSG_NOSIGNAL);
        }
        auto start = std::chrono::steady_clock::now();
        std::size_t bytes = real_request(port);
        auto end = std::chrono::steady_clock::now();
        if (bytes < 2000) state.SkipWithError("no whole answer");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // New held connections for the next round: the server may have closed old ones
        // to make room, which is its defence, so the load stays at `count`.
        state.PauseTiming();
        for (int& fd : held) {
            ::close(fd);
            fd = connect_to(port);
            if (kind == 2) {
                std::string part = "GET /index.html HTTP/1.1\r\nX-Drip: a";
                ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            }
        }
        state.ResumeTiming();
    }
    for (int fd : held) ::close(fd);
}

}  // namespace

BENCHMARK(BM_RealRequestBeside)
    ->ArgNames({"held", "kind"})
    ->Args({0, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
