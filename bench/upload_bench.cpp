// The presigned-URL upload of a 200 MB file to a loopback HTTPS server, next to the curl
// command-line tool uploading the same file to the same server (`curl -T`), in one run.
// The server is C++ over OpenSSL reading into a discard buffer, so it is not what limits
// either client.
//
// Three figures: curl -T (the whole process, start-up and bundle loading included);
// upload_file as the bridge calls it (its fixed 0.2 s CPU measurement included); and
// upload_file with the CPU measurement answered at once, which is the file read plus the
// transfer, the part whose speed the program controls.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "base/event.h"
#include "base/process.h"
#include "core/storage/https.h"
#include "core/storage/internal/s3_upload.h"
#include "core/storage/s3_upload.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace up = core::storage::s3_upload;

constexpr std::size_t FILE_BYTES = 200u * 1000u * 1000u;

struct Fixture {
    fs::path dir;
    fs::path file;
    std::unique_ptr<test_support::HttpsServer> server;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "tavlin_upload_bench_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        file = dir / "upload.bin";
        std::string block(1 << 20, '\0');
        std::uint32_t x = 88172645u;
        for (auto& c : block) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x);
        }
        std::ofstream out(file, std::ios::binary);
        for (std::size_t left = FILE_BYTES; left > 0;) {
            std::size_t n = std::min(left, block.size());
            out.write(block.data(), std::streamsize(n));
            left -= n;
        }
        out.close();
        up::init_ssl_context(test_support::process_ca_bundle());
        server = std::make_unique<test_support::HttpsServer>(test_support::process_ca().issue({"IP:127.0.0.1"}),
                                                              test_support::ServerOptions{.keep_bodies = false});
    }
    ~Fixture() {
        server.reset();
        fs::remove_all(dir);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double> best_seconds;

void record(benchmark::State& state, const std::string& key, double seconds) {
    state.SetIterationTime(seconds);
    auto& best = best_seconds[key];
    if (best == 0 || seconds < best) best = seconds;
}

void BM_CurlT(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = base::process::run({"curl", "-sS", "--fail", "--http1.1", "--cacert", test_support::process_ca_bundle().string(),
                                     "-T", f.file.string(), "-o", "/dev/null", f.server->url("/curl")});
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
        auto t0 = std::chrono::steady_clock::now();
        base::Json r = up::upload_file(f.file.string(), f.server->url("/upload?X-Amz-Signature=0"), cancel, 100, roots);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r != base::Json{{"ok", true}}) state.SkipWithError(r.dump().c_str());
        record(state, key, s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

void BM_UploadFile(benchmark::State& state) { run_upload(state, "full"); }

void BM_UploadFileWithoutCpuSample(benchmark::State& state) {
    up::internal::set_cpu_sampler_for_tests([] { return 0.0; });
    run_upload(state, "transfer");
    up::internal::set_cpu_sampler_for_tests(nullptr);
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
        auto t0 = std::chrono::steady_clock::now();
        auto r = core::storage::https::GetResponse::open({.url = f.server->url("/artifact"), .user_agent = "Tavlin"});
        std::size_t got = 0;
        for (std::string piece; !(piece = r.read(1 << 20, 60)).empty();) got += piece.size();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (got != FILE_BYTES) state.SkipWithError("short body");
        record(state, "get", s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

void BM_CurlGet(benchmark::State& state) {
    auto& f = fixture();
    get_body();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = base::process::run({"curl", "-sS", "--fail", "--http1.1", "--cacert", test_support::process_ca_bundle().string(),
                                     "-o", "/dev/null", f.server->url("/artifact")});
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.exit_code != 0) state.SkipWithError(("curl failed: " + r.err).c_str());
        record(state, "curl_get", s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * FILE_BYTES));
}

BENCHMARK(BM_CurlT)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadFileWithoutCpuSample)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpsGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double curl = best_seconds["curl"], full = best_seconds["full"], transfer = best_seconds["transfer"];
    if (curl > 0 && full > 0 && transfer > 0) {
        std::cout << "best of 5, 200 MB: curl -T " << curl << " s; upload_file " << full << " s (throughput "
                  << curl / full << "x curl); without the 0.2 s CPU sample " << transfer << " s (" << curl / transfer
                  << "x curl)\n";
    }
    if (best_seconds["curl_get"] > 0 && best_seconds["get"] > 0)
        std::cout << "GET 200 MB: curl " << best_seconds["curl_get"] << " s; https::GetResponse " << best_seconds["get"]
                  << " s (" << best_seconds["curl_get"] / best_seconds["get"] << "x curl)\n";
    return 0;
}
