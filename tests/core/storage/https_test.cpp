#include "core/storage/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace https = core::storage::https;
using test_support::Answer;
using test_support::HttpsServer;
using test_support::TestCa;

fs::path temp_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("tavlin_https_test_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The process's test CA, trusted by the client; servers get certificates from it (or
// from a stranger CA for the refusal cases).
TestCa& trusted_ca() {
    https::init_tls_trust(test_support::process_ca_bundle());
    return test_support::process_ca();
}

TEST(HttpsTrust, RequestBeforeTheTrustIsSetFailsWithoutTouchingTheNetwork) {
    // A fresh process, so no earlier test has set the trust.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                https::GetResponse::open({.url = "https://127.0.0.1:9/", .user_agent = "t"});
            } catch (const base::RuntimeError& e) {
                std::string m = e.what();
                std::_Exit(m.find("CA bundle") != std::string::npos ? 7 : 1);
            }
            std::_Exit(2);
        },
        testing::ExitedWithCode(7), "");
}

TEST(HttpsTrust, BundleMustExistAndHoldACertificate) {
    EXPECT_THROW(https::init_tls_trust(temp_dir() / "no-such-bundle.pem"), base::FileNotFoundError);
    const fs::path empty = temp_dir() / "not-a-bundle.pem";
    std::ofstream(empty) << "just text, no certificate\n";
    try {
        https::init_tls_trust(empty);
        FAIL() << "a bundle without certificates was accepted";
    } catch (const base::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("holds no certificate"), std::string::npos) << e.what();
    }
}

TEST(HttpsGet, SendsOnlyTheUserAgentAndReadsTheBodyInPieces) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    std::string body(200000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
    server.answer("/a/../m.json", {.headers = {{"X-Extra", " padded "}}, .body = body});

    auto r = https::GetResponse::open({.url = server.url("/a/../m.json?x=1"), .user_agent = "Tavlin/1.0 (linux; x86_64)"});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("x-extra"), "padded");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(r.header("Missing"));
    std::string got;
    while (true) {
        std::string piece = r.read(65536, 5.0);
        if (piece.empty()) break;
        EXPECT_LE(piece.size(), 65536u);
        got += piece;
    }
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_EQ(r.read(10, 5.0), "");  // stays at the end

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a/../m.json?x=1");  // the URL goes out as written
    EXPECT_EQ(seen[0].header("User-Agent"), "Tavlin/1.0 (linux; x86_64)");
    EXPECT_FALSE(seen[0].header("Accept-Encoding"));  // bytes as stored, never decoded
    EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST(HttpsGet, StatusOutsideSuccessIsAnHttpErrorWithThePhrase) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    server.answer("/gone", {.status = 404, .reason = "Not Quite Found"});
    server.answer("/moved", {.status = 302, .reason = "Found", .headers = {{"Location", server.url("/gone")}}});
    for (const char* path : {"/gone", "/moved"}) {
        try {
            https::GetResponse::open({.url = server.url(path), .user_agent = "t"});
            FAIL() << path;
        } catch (const https::HttpError& e) {
            if (std::string(path) == "/gone") EXPECT_STREQ(e.what(), "HTTP Error 404: Not Quite Found");
            else EXPECT_STREQ(e.what(), "HTTP Error 302: Found");  // not followed unless asked
        }
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpsGet, FollowsRedirectsToHttpsOnlyWhenAsked) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    server.answer("/artifact", {.body = "payload"});
    server.answer("/to-https", {.status = 307, .reason = "Temporary Redirect", .headers = {{"Location", "/artifact"}}, .body = "ignored"});
    server.answer("/to-http", {.status = 302, .reason = "Found",
                               .headers = {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/artifact"}}});

    auto r = https::GetResponse::open({.url = server.url("/to-https"), .user_agent = "t", .follow_redirects = true});
    EXPECT_EQ(r.read(100, 5.0), "payload");
    EXPECT_EQ(r.read(100, 5.0), "");

    EXPECT_THROW(https::GetResponse::open({.url = server.url("/to-http"), .user_agent = "t", .follow_redirects = true}),
                 https::TransportError);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);  // the plain-http target was never asked for
    EXPECT_EQ(seen[2].target, "/to-http");
}

TEST(HttpsGet, IdleTimeOutsBoundTheOpeningAndEachRead) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    server.answer("/late", {.body = "x", .delay = std::chrono::milliseconds(1500)});
    server.answer("/trickle", {.body = "abcdef", .body_piece = 2, .piece_delay = std::chrono::milliseconds(400)});

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(https::GetResponse::open({.url = server.url("/late"), .user_agent = "t", .operation_timeout = 0.3}),
                 base::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));

    // Each piece arrives 400 ms after the last: a 1 s wait per read is never exceeded,
    // however long the whole body takes; a 100 ms wait is.
    auto r = https::GetResponse::open({.url = server.url("/trickle"), .user_agent = "t", .operation_timeout = 5});
    std::string got;
    for (std::string p; !(p = r.read(100, 1.0)).empty();) got += p;
    EXPECT_EQ(got, "abcdef");
    auto r2 = https::GetResponse::open({.url = server.url("/trickle"), .user_agent = "t", .operation_timeout = 5});
    EXPECT_EQ(r2.read(100, 1.0), "ab");
    EXPECT_THROW(r2.read(100, 0.1), base::TimeoutError);
}

TEST(HttpsGet, UntrustedOrWrongHostCertificatesAreRefused) {
    TestCa stranger("Some Other CA");
    HttpsServer untrusted(stranger.issue({"IP:127.0.0.1"}));
    HttpsServer wrong_host(trusted_ca().issue({"DNS:updates.example.test"}));
    for (HttpsServer* s : {&untrusted, &wrong_host}) {
        try {
            https::GetResponse::open({.url = s->url("/m"), .user_agent = "t"});
            FAIL() << "connected to a server that must be refused";
        } catch (const https::TransportError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_TRUE(s->requests().empty());  // no request went out over the refused channel
    }
}

TEST(HttpsGet, OnlyHttpsUrlsAreUsed) {
    trusted_ca();
    for (const char* url : {"http://127.0.0.1:9/x", "file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
        EXPECT_THROW(https::GetResponse::open({.url = url, .user_agent = "t"}), https::TransportError) << url;
    }
}

TEST(HttpsGet, LargeBodyIsBufferedBoundedlyWhileTheReaderIsSlow) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    std::string body(8 << 20, 'z');
    body[12345] = 'q';
    server.answer("/big", {.body = body});
    auto r = https::GetResponse::open({.url = server.url("/big"), .user_agent = "t"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server runs ahead
    std::string got;
    for (std::string p; !(p = r.read(1 << 20, 5.0)).empty();) got += p;
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

}  // namespace

namespace {

TEST(HttpsTrust, ShippedBundleLoadsAndTrustsOnlyWhatItHolds) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    // The build copies the bundle beside the executable; the test CA is not in it.
    https::init_tls_trust(fs::path(TAVLIN_BINARY_DIR) / "cacert.pem");
    EXPECT_THROW(https::GetResponse::open({.url = server.url("/m"), .user_agent = "t"}), https::TransportError);
    https::init_tls_trust(test_support::process_ca_bundle());
    EXPECT_NO_THROW(https::GetResponse::open({.url = server.url("/m"), .user_agent = "t"}));
}

}  // namespace
