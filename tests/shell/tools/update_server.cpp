// An update channel for launch tests, run inside the scenario's network namespace (the
// program's loopback is the scenario's own): a loopback HTTPS server with a CA made here.
//
//   update_server <ca-bundle> <folder> <mode>
//
// Writes the CA certificate to <ca-bundle> (the program beside it trusts exactly that),
// then <folder>/url with the channel's base URL, and keeps <folder>/requests up to date
// with the target of every request seen, one a line. Modes: "drip" answers the manifest
// with one header line a second for a minute; "missing" answers 404 everywhere; "offer"
// offers Linux a version 2.0.0 in a manifest signed with the RFC 8032 test key, whose
// artifact then comes a kilobyte a second (the update's progress window stays up). Ends on
// SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/https_server.h"
#include "support/test_ca.h"
#include "support/test_key.h"

namespace {

namespace fs = std::filesystem;

void write_replace(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, path);
}


}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_server <ca-bundle> <folder> drip|missing|offer\n");
        return 2;
    }
    const fs::path bundle = argv[1], folder = argv[2];
    const std::string mode = argv[3];
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before any server thread starts, so only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    test_support::TestCa ca;
    fs::create_directories(folder);
    ca.write_bundle(bundle);
    test_support::HttpsServer server(ca.issue({"IP:127.0.0.1"}));
    test_support::Answer missing;
    missing.status = 404;
    missing.reason = "Not Found";
    if (mode == "drip") {
        test_support::Answer drip;
        drip.header_delay = std::chrono::milliseconds(1000);
        for (int i = 0; i < 58; ++i) drip.headers.emplace_back("X-Drip-" + std::to_string(i), "x");
        server.answer("/tavlin-manifest.json", drip);
        server.answer("/tavlin-manifest.json.sig", missing);
    } else if (mode == "offer") {
        const std::size_t size = 1 << 20;
        const std::string manifest =
            R"({"sequence": 1, "platforms": {"linux": {"version": "2.0.0", "file": "Tavlin-2.0.0.tar.gz", )"
            R"("sha256": ")" + std::string(64, '0') + R"(", "size": )" + std::to_string(size) + "}}}";
        test_support::Answer offer;
        offer.body = manifest;
        server.answer("/tavlin-manifest.json", offer);
        test_support::Answer signature;
        signature.body = test_support::sign_with_test_key(manifest);
        server.answer("/tavlin-manifest.json.sig", signature);
        test_support::Answer artifact;
        artifact.body = std::string(size, 'a');
        artifact.body_piece = 1024;
        artifact.piece_delay = std::chrono::milliseconds(1000);
        server.answer("/Tavlin-2.0.0.tar.gz", artifact);
    } else if (mode == "missing") {
        server.answer("/tavlin-manifest.json", missing);
        server.answer("/tavlin-manifest.json.sig", missing);
    } else {
        std::fprintf(stderr, "update_server: unknown mode %s\n", mode.c_str());
        return 2;
    }
    write_replace(folder / "requests", "");
    write_replace(folder / "url", server.url(""));

    std::size_t written = 0;
    while (true) {
        const timespec period{0, 20 * 1000 * 1000};
        const bool stopping = sigtimedwait(&stop, nullptr, &period) > 0;
        // Requests are recorded once they are read in full; the list is rewritten whenever
        // it grew, and once more on the way out.
        const auto seen = server.requests();
        if (seen.size() != written || stopping) {
            std::string text;
            for (const auto& r : seen) text += r.target + "\n";
            write_replace(folder / "requests", text);
            written = seen.size();
        }
        if (stopping) return 0;
    }
}
