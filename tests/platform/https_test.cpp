#include "platform/https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/event.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace https = platform::https;
using test_support::Answer;
using test_support::HttpsServer;
using test_support::TempDir;
using test_support::TestCa;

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
    const TempDir dir;
    EXPECT_THROW(https::init_tls_trust(dir.path() / "no-such-bundle.pem"), base::FileNotFoundError);
    const fs::path empty = dir.path() / "not-a-bundle.pem";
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

// Every network socket of this process, with whether it is close-on-exec. (libcurl's own
// wake-up socket pair is a local one and not looked at; children started through
// base::process close every descriptor above 2 anyway.)
std::vector<std::pair<int, bool>> sockets_of_this_process() {
    std::vector<std::pair<int, bool>> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (ec || target.string().rfind("socket:", 0) != 0) continue;
        int fd = std::stoi(e.path().filename().string());
        int domain = 0;
        socklen_t len = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
            continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) out.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
    }
    return out;
}

TEST(HttpsPut, ConnectionIsNotInheritedByChildren) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    server.answer("/k", {.hold_after_body_bytes = 0});  // the PUT stays open until released
    const auto before = sockets_of_this_process();
    std::string body(1000, 'b');
    https::PutResult result;
    std::thread t([&] { result = https::put({.url = server.url("/k"), .content_type = "x/y", .body = body}); });
    ASSERT_TRUE(server.wait_for_body_bytes(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto during = sockets_of_this_process();
    server.release();
    t.join();
    EXPECT_EQ(result.outcome, https::PutResult::Outcome::Sent);
    EXPECT_GT(during.size(), before.size());  // the client's connection (and the server's end)
    for (const auto& [fd, cloexec] : during) EXPECT_TRUE(cloexec) << "socket fd " << fd;
}

// Runs a PUT on a thread of its own and waits at most `deadline`; when it has not ended by
// then, `unblock` lets it end and the result is nothing.
std::optional<https::PutResult> put_within(std::chrono::milliseconds deadline, const https::PutRequest& request,
                                           const std::function<void()>& unblock) {
    auto done = std::make_shared<base::Event>();
    https::PutResult result;
    std::thread t([&, done] {
        result = https::put(request);
        done->set();
    });
    const bool in_time = done->wait(std::chrono::duration<double>(deadline).count());
    if (!in_time) unblock();
    t.join();
    if (!in_time) return std::nullopt;
    return result;
}

// The most body bytes that can lie between the client's sends and the server's reads: the
// client's send buffer at its largest, the server's receive buffer and its TLS reads.
std::size_t bytes_in_flight() {
    std::size_t least = 0, initial = 0, most = std::size_t(4) << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> least >> initial >> most;
    return most + (std::size_t(1) << 20);
}

TEST(HttpsPut, SocketTimeOutEndsAWaitWithoutProgressButNeverAMovingTransfer) {
    // A small receive window, so the client's sends follow the server's reads.
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}), {.keep_bodies = false, .receive_buffer = 64 << 10});
    constexpr auto TIMEOUT = std::chrono::seconds(2);
    // Takes 1 MiB, then no more: the sends wait without progress.
    server.answer("/stalled", {.hold_after_body_bytes = std::size_t(1) << 20});
    // Takes the whole body, then waits before answering.
    server.answer("/silent", {.delay = std::chrono::milliseconds(20000)});
    const std::string body(24 << 20, 'b');
    for (const char* path : {"/stalled", "/silent"}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto result = put_within(std::chrono::seconds(30),
                                 {.url = server.url(path), .content_type = "x/y", .body = body,
                                  .socket_timeout = double(TIMEOUT.count())},
                                 [&] { server.release(); });
        ASSERT_TRUE(result) << path << ": no end within 30 s";
        EXPECT_EQ(result->outcome, https::PutResult::Outcome::Failed) << path;
        EXPECT_NE(result->error.find("imed out"), std::string::npos) << path << ": " << result->error;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, TIMEOUT) << path << ": ended before the time-out";
    }
    server.release();

    // Takes the body in stretches of 2 MiB with a pause after each, for more than twice the
    // time-out in all. The client's last sends land in socket buffers ahead of the server's
    // reads, so its wait for the answer spans a few pauses. That the client never waited
    // without progress for most of the time-out is this case's premise, which a loaded
    // machine can break (a pause that overruns, a slow read): what the server really did
    // says whether it held, and when it did not, the verdict is inconclusive and the
    // transfer is tried again with a longer time-out.
    constexpr std::size_t STRETCH = std::size_t(2) << 20;
    constexpr auto PAUSE = std::chrono::milliseconds(250);
    server.answer("/slow", {.read_piece = STRETCH, .read_delay = PAUSE});
    for (int room = 1;; room *= 2) {
        const std::chrono::milliseconds timeout = TIMEOUT * room;
        const std::string long_body(std::size_t(2 * timeout / PAUSE + 2) * STRETCH, 'b');
        const std::size_t asked = server.requests().size();
        const auto t0 = std::chrono::steady_clock::now();
        auto result = put_within(timeout * 30,
                                 {.url = server.url("/slow"), .content_type = "x/y", .body = long_body,
                                  .socket_timeout = std::chrono::duration<double>(timeout).count()},
                                 [] {});
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(result) << "/slow: no end within " << (timeout * 30).count() / 1000 << " s";
        ASSERT_TRUE(server.wait_for_requests(asked + 1)) << "the server did not record the request";
        const auto quiet = server.requests().back().longest_quiet(bytes_in_flight());
        const double quiet_s = std::round(std::chrono::duration<double>(quiet).count() * 100) / 100;
        if (result->outcome != https::PutResult::Outcome::Sent && quiet >= timeout * 3 / 4) {
            std::cout << "inconclusive with a time-out of " << timeout.count() / 1000 << " s: the client may have seen "
                      << "nothing move for " << quiet_s << " s (" << result->error << ")\n";
            if (room == 4) FAIL() << "inconclusive three times over: the machine is too slow to keep the premise";
            continue;
        }
        std::cout << "/slow: the client could have seen nothing move for at most " << quiet_s << " s of its "
                  << timeout.count() / 1000 << " s time-out\n";
        EXPECT_EQ(result->outcome, https::PutResult::Outcome::Sent)
            << "/slow: " << result->error << " (the server never kept quiet for more than " << quiet_s << " s)";
        if (result->outcome == https::PutResult::Outcome::Sent) {
            EXPECT_GT(took, 2 * timeout) << "the slow server was not slow";
        }
        break;
    }
}

TEST(HttpsPut, ConnectTimeOutBoundsAServerThatNeverAnswersTheHandshake) {
    trusted_ca();
    // A listener that the kernel connects to but that never speaks TLS.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/k";
    // Closing the listener resets the queued connection, should the client still wait.
    auto result = put_within(std::chrono::seconds(30), {.url = url, .content_type = "x/y", .body = "b", .socket_timeout = 1},
                             [&] { ::close(std::exchange(listener, -1)); });
    if (listener >= 0) ::close(listener);
    ASSERT_TRUE(result) << "connecting was not bounded";
    EXPECT_EQ(result->outcome, https::PutResult::Outcome::Failed);
    EXPECT_NE(result->error.find("imed out"), std::string::npos) << result->error;
}

TEST(HttpsTrust, ShippedBundleLoadsAndTrustsOnlyWhatItHolds) {
    HttpsServer server(trusted_ca().issue({"IP:127.0.0.1"}));
    // The build copies the bundle beside the executable; the test CA is not in it.
    https::init_tls_trust(fs::path(TAVLIN_BINARY_DIR) / "cacert.pem");
    EXPECT_THROW(https::GetResponse::open({.url = server.url("/m"), .user_agent = "t"}), https::TransportError);
    https::init_tls_trust(test_support::process_ca_bundle());
    EXPECT_NO_THROW(https::GetResponse::open({.url = server.url("/m"), .user_agent = "t"}));
}

}  // namespace
