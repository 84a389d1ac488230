// A real page request (GET /index.html, as the web view makes it) against the window's
// page server while other local connections are held open: none (the baseline, same run),
// 1,000 silent ones, and 1,000 that drip a byte of their head now and then (slowloris).
// The figure to hold is the median wait beside 1,000 held connections: within 100 ms.
//
// Then a churning flood: 8 processes that connect and close as fast as they can and 8 that
// connect and hold, against the page server, a web view reloading its page, and the real
// program (its page server, its callback relay fed by second launches, and what half-sent
// heads cost it). Counters give what was answered; times are medians.
//
//   build/release/bench/page_server_bench --benchmark_repetitions=5 --benchmark_filter=RealRequest
//   DISPLAY=:1 build/release/bench/page_server_bench --benchmark_filter='Flood|Program|Reload'

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "kit/kit.h"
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


// ---- The churning flood ----

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Children of a process with threads: system calls only, no allocation.
[[noreturn]] void churn(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(fd);
    }
}

[[noreturn]] void hold(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    int ring[512];
    for (int& fd : ring) fd = -1;
    for (std::size_t i = 0;; i = (i + 1) % 512) {
        if (ring[i] >= 0) ::close(ring[i]);
        ring[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        if (ring[i] >= 0) ::connect(ring[i], reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
}

// 40 peers that each hold a head one byte short of whole, sent at once, and start again
// whenever the server closes them.
[[noreturn]] void half_head(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    static const char part[] = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nX-Relay-Token: nope\r\n\r";
    constexpr int PEERS = 40;
    pollfd peers[PEERS];
    for (pollfd& p : peers) p = {-1, POLLIN, 0};
    char buf[512];
    for (;;) {
        for (pollfd& p : peers) {
            if (p.fd >= 0) continue;
            p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (p.fd < 0) continue;
            if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                ::send(p.fd, part, sizeof part - 1, MSG_NOSIGNAL) < 0) {
                ::close(p.fd);
                p.fd = -1;
            }
        }
        ::poll(peers, PEERS, 100);
        for (pollfd& p : peers) {
            if (p.fd < 0 || p.revents == 0) continue;
            if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
            ::close(p.fd);
            p.fd = -1;
        }
    }
}

// Connections that each send many whole requests back to back (with a wrong token, so
// nothing is dispatched), read what comes and start again once closed.
[[noreturn]] void pipeline(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    static const char one[] = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nX-Relay-Token: nope\r\n\r\nbody";
    static char many[64 * (sizeof one - 1)];
    for (std::size_t i = 0; i < 64; ++i) std::memcpy(many + i * (sizeof one - 1), one, sizeof one - 1);
    char buf[4096];
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            ::send(fd, many, sizeof many, MSG_NOSIGNAL);
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        ::close(fd);
    }
}

enum class FloodKind { ChurnAndHold, HalfHeads, Pipelining };

// 16 processes against `port` while it lives: 8 churning and 8 holding, 8 holding 40 half
// heads each (320), or 16 pipelining.
class Flood {
public:
    explicit Flood(std::uint16_t port, FloodKind kind = FloodKind::ChurnAndHold) {
        for (int i = 0; i < 16; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                if (kind == FloodKind::Pipelining) pipeline(port);
                if (kind == FloodKind::HalfHeads && i < 8) half_head(port);
                if (kind == FloodKind::HalfHeads) std::_Exit(0);
                if (i < 8) churn(port);
                hold(port);
            }
            if (pid > 0) children_.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // under way
    }
    ~Flood() {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

private:
    std::vector<pid_t> children_;
};

// One request on a new connection; its whole answer, or nothing when it was refused,
// reset or did not end within `limit`.
std::optional<std::string> exchange(std::uint16_t port, const std::string& raw, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return std::nullopt;
    std::size_t sent = 0;
    std::string answer;
    char buf[4096];
    while (Clock::now() < until) {
        pollfd p{fd.get(), static_cast<short>(sent < raw.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (sent < raw.size()) {
            ssize_t n = ::send(fd.get(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return std::nullopt;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            continue;
        }
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n == 0) return answer;
        if (n < 0 && errno != EAGAIN) return std::nullopt;
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 1,000 real page requests; counters: how many got their whole page, and the median and
// 99th-percentile wait in milliseconds.
void real_requests(benchmark::State& state, std::uint16_t port, std::size_t page_size) {
    const std::string raw = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<double> waits;
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto start = Clock::now();
        std::optional<std::string> answer = exchange(port, raw, std::chrono::seconds(10));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (answer && answer->starts_with("HTTP/1.1 200") && answer->size() >= page_size) {
            ++answered;
            waits.push_back(ms);
        }
    }
    std::vector<double> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    state.counters["answered"] = answered;
    state.counters["median_ms"] = median(waits);
    state.counters["p99_ms"] = sorted.empty() ? -1 : sorted[sorted.size() * 99 / 100];
}

void raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// flood: 0 none (the baseline, same run), 1 the churning flood.
void BM_ChurningFlood(benchmark::State& state) {
    raise_descriptor_limit();
    Site site;
    const std::uint16_t port = site.server->port();
    for (auto _ : state) {
        std::optional<Flood> flood;
        if (state.range(0) == 1) flood.emplace(port);
        real_requests(state, port, 2000);
    }
}

// A web view's reloads of its page during the flood; counter: the reloads that showed the
// page (an error page has no element of the page's own).
void BM_ReloadDuringFlood(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    raise_descriptor_limit();
    Site site;
    std::ofstream(site.dir / "reload.html") << "<!doctype html><title>reload</title><p id=\"shown\">page</p>";
    kit::WindowOptions options;
    options.title = "Reload under flood";
    options.url = (site.dir / "reload.html").string();
    auto window = kit::current().create_window(options);
    std::atomic<int> loads{0};
    window->on_loaded([&](kit::Window&) { ++loads; });
    constexpr int RELOADS = 20;
    int shown = 0;
    std::vector<double> waits;
    for (auto _ : state) {
        kit::current().start(false, std::nullopt, [&] {
            const auto wait_for_load = [&](int count) {
                const auto until = Clock::now() + std::chrono::seconds(30);
                while (loads < count && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return loads >= count;
            };
            if (wait_for_load(1)) {
                const std::string url = window->get_current_url();
                const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
                Flood flood(port);
                for (int i = 0; i < RELOADS; ++i) {
                    const int before = loads;
                    const auto start = Clock::now();
                    window->evaluate_js("location.reload()");
                    if (!wait_for_load(before + 1)) continue;
                    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    shown += window->evaluate_js("document.getElementById('shown') ? 1 : 0") == 1;
                }
            }
            window->destroy();
        });
    }
    state.counters["reloads"] = RELOADS;
    state.counters["shown"] = shown;
    state.counters["median_ms"] = median(waits);
}

// ---- Beside the real program ----

const fs::path BUILD = TAVLIN_BINARY_DIR;

// The program with `argv`, its standard output to `output`.
pid_t launch(const std::vector<std::string>& argv, const fs::path& home, const fs::path& output, bool own_group) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (own_group) ::setpgid(0, 0);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TAVLIN_UPDATE_URL", "https://127.0.0.1:9/", 1);
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t at = text.rfind(')');
    std::vector<std::string> fields;
    std::size_t start = at + 2;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // utime and stime are fields 14 and 15 of the file, 12 and 13 after the name.
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's CPU seconds over 3 s after `load` ran.
double cpu_after(pid_t pid, const std::function<void()>& load) {
    const double before = cpu_seconds_of(pid);
    load();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return cpu_seconds_of(pid) - before;
}

void half_heads(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    const std::string part = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: a";
    for (int i = 0; i < 100; ++i) {
        base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
        ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
    }
}

std::uint16_t port_after(const std::string& text, const std::string& marker) {
    std::size_t at = text.find(marker);
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
}

void BM_ProgramUnderFlood(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display");
        return;
    }
    raise_descriptor_limit();
    const fs::path home = fs::temp_directory_path() / "tavlin-flood-bench";
    const fs::path log = home / ".tavlin" / "startup.log";
    for (auto _ : state) {
        fs::remove_all(home);
        fs::create_directories(home);
        // Its own lines on standard output: the diagnostics log is rewritten by each second
        // launch as it starts, and a line the instance appends meanwhile can be lost there.
        const fs::path output = fs::temp_directory_path() / "tavlin-flood-bench.out";
        fs::remove(output);
        const pid_t program = launch({(BUILD / "Tavlin").string()}, home, output, true);
        std::uint16_t page_port = 0;
        for (auto until = Clock::now() + std::chrono::seconds(60); !page_port && Clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            page_port = port_after(base::files::try_read_all(log).value_or(""), "page loaded: http://127.0.0.1:");
        }
        const std::uint16_t relay_port =
            port_after(base::files::try_read_all(log).value_or(""), "callback relay listening on 127.0.0.1:");
        if (!page_port || !relay_port) {
            ::kill(-program, SIGKILL);
            ::waitpid(program, nullptr, 0);
            state.SkipWithError("the program never loaded its page");
            return;
        }
        const std::size_t page_size = base::files::read_all(BUILD / "ui/dist/index.html").size();

        {
            Flood flood(page_port);
            real_requests(state, page_port, page_size);
        }
        state.counters["idle_cpu_s"] = cpu_after(program, [] {});
        state.counters["half_heads_page_cpu_s"] = cpu_after(program, [&] { half_heads(page_port); });
        state.counters["half_heads_relay_cpu_s"] = cpu_after(program, [&] { half_heads(relay_port); });

        // 30 second launches under each flood of the relay, each forwarding its own callback.
        const std::pair<FloodKind, std::string> floods[] = {
            {FloodKind::ChurnAndHold, "churn"}, {FloodKind::HalfHeads, "halfhead"}, {FloodKind::Pipelining, "pipeline"}};
        for (const auto& [kind, name] : floods) {
            Flood flood(relay_port, kind);
            std::vector<double> waits;
            for (int i = 0; i < 30; ++i) {
                const auto start = Clock::now();
                const pid_t second = launch({(BUILD / "Tavlin").string(), "signinwithapple://cb?code=c&state=" + name +
                                                                              "-" + std::to_string(i) + "-end"},
                                            home, "/dev/null", false);
                ::waitpid(second, nullptr, 0);
                waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            state.counters[name + "_launch_median_ms"] = median(waits);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto delivered_in = [](const std::string& text, const std::string& name) {
            std::set<std::string> delivered;
            const std::string line = "delivered callback: 'signinwithapple://cb?code=***&state=" + name + "-";
            for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) {
                const std::size_t start = at + line.size();
                delivered.insert(text.substr(start, text.find("-end", start) - start));
            }
            return delivered;
        };
        const std::string out = base::files::try_read_all(output).value_or("");
        const std::string logged = base::files::try_read_all(log).value_or("");
        for (const auto& [kind, name] : floods) {
            state.counters[name + "_callbacks_reached"] = static_cast<double>(delivered_in(out, name).size());
            state.counters[name + "_callbacks_in_log_file"] = static_cast<double>(delivered_in(logged, name).size());
        }
        ::kill(-program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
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
BENCHMARK(BM_ChurningFlood)->ArgNames({"flood"})->Args({0})->Args({1})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramUnderFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
// Last: the kit's GUI loop runs once per process.
BENCHMARK(BM_ReloadDuringFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
