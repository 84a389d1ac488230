// Reading requests and writing answers on real loopback TCP connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "platform/http_request.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Failure;
using platform::http::Limits;
using platform::http::read_request;

// A connected pair over 127.0.0.1: `client` as a peer would hold it, `server` as accepted.
struct Connection {
    base::UniqueFd client;
    base::UniqueFd server;

    Connection() {
        base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(server);
    }

    void send(std::string_view bytes) const { base::files::write_all(client.get(), bytes); }

    std::string receive_all() const {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(client.get(), buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        return all;
    }
};

Limits relay_limits() { return Limits{16 * 1024, 1024 * 1024, 2s}; }

TEST(HttpRequest, ReadsLineHeadersAndABodyThatArrivesInPieces) {
    Connection c;
    std::thread peer([&] {
        c.send("POST /cb?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-relay-token:  abc \r\nContent-Length: 11\r\n\r\nhello");
        std::this_thread::sleep_for(100ms);
        c.send(" world");
    });
    auto read = read_request(c.server.get(), relay_limits());
    peer.join();
    ASSERT_EQ(read.failure, Failure::None);
    ASSERT_TRUE(read.request);
    EXPECT_EQ(read.request->method, "POST");
    EXPECT_EQ(read.request->target, "/cb?x=1");
    EXPECT_EQ(read.request->version, "HTTP/1.1");
    EXPECT_EQ(read.request->header("X-Relay-Token"), "abc");
    EXPECT_EQ(read.request->header("content-length"), "11");
    EXPECT_EQ(read.request->header("Cookie"), std::nullopt);
    EXPECT_EQ(read.request->body, "hello world");
    EXPECT_EQ(read.request->headers.front().first, "Host");
}

TEST(HttpRequest, TheHeadCapIsExact) {
    // A head of exactly the cap (blank line included) is read; one byte more is refused.
    auto head_of_size = [](std::size_t size) {
        std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    for (auto [size, expected] : {std::pair{16u * 1024, Failure::None}, std::pair{16u * 1024 + 1, Failure::HeadTooLarge},
                                  std::pair{40u * 1024, Failure::HeadTooLarge}}) {
        Connection c;
        std::string head = head_of_size(size);
        ASSERT_EQ(head.size(), size);
        c.send(head);
        auto read = read_request(c.server.get(), relay_limits());
        EXPECT_EQ(read.failure, expected) << size;
        EXPECT_EQ(read.request.has_value(), expected == Failure::None) << size;
    }
}

TEST(HttpRequest, TheBodyCapAndContentLengthRules) {
    struct Case {
        std::string head;
        Failure expected;
    } cases[] = {
        {"POST / HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n", Failure::BodyTooLarge},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", Failure::BodyTooLarge},
        {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", Failure::Malformed},
        {"POST / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n", Failure::Malformed},
        {"POST / HTTP/1.0\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n", Failure::Malformed},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Failure::Malformed},
        {"GET /\r\n\r\n", Failure::Malformed},
        {"GET / HTTP/1.1 extra\r\n\r\n", Failure::Malformed},
        {"GET / SPDY/3\r\n\r\n", Failure::Malformed},
        {"GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", Failure::Malformed},
        {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", Failure::Malformed},
        {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", Failure::Malformed},
    };
    for (const auto& k : cases) {
        Connection c;
        c.send(k.head);
        EXPECT_EQ(read_request(c.server.get(), relay_limits()).failure, k.expected) << k.head;
    }
    // Exactly the body cap is read.
    Connection c;
    std::thread peer([&] { c.send("POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + std::string(1024 * 1024, 'b')); });
    auto read = read_request(c.server.get(), relay_limits());
    peer.join();
    ASSERT_EQ(read.failure, Failure::None);
    EXPECT_EQ(read.request->body.size(), 1024u * 1024);
}

TEST(HttpRequest, TimeOutsCoverTheWholeHeadAndTheWholeBody) {
    Limits limits{16 * 1024, 1024, 600ms};
    {
        // A byte every 100 ms never waits long for the next read, yet the head is cut off.
        Connection c;
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            for (char ch : std::string("GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa")) {
                if (stop) break;
                ::send(c.client.get(), &ch, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(100ms);
            }
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_request(c.server.get(), limits).failure, Failure::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        stop = true;
        peer.join();
    }
    {
        Connection c;
        c.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        EXPECT_EQ(read_request(c.server.get(), limits).failure, Failure::TimedOut);
    }
    {
        Connection c;
        c.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        ::shutdown(c.client.get(), SHUT_WR);
        EXPECT_EQ(read_request(c.server.get(), limits).failure, Failure::Closed);
    }
}

TEST(HttpRequest, AnswersReachThePeerAndAHungUpPeerCostsNoSignal) {
    EXPECT_EQ(platform::http::response_text("HTTP/1.0", 403, "Forbidden", {{"Content-Length", "0"}}, ""),
              "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    {
        Connection c;
        c.client.reset();
        std::string big(4 * 1024 * 1024, 'x');
        bool sent = true;
        for (int i = 0; i < 4 && sent; ++i) sent = platform::http::send_all(c.server.get(), big, 1s);
        EXPECT_FALSE(sent);  // and the process is still here
    }
}

}  // namespace

namespace {

// Each part of a request gets the whole time-out: a head that used most of it still
// leaves the body its own.
TEST(HttpRequest, TheBodyHasADeadlineOfItsOwn) {
    Limits limits{16 * 1024, 1024, 600ms};
    Connection c;
    std::thread peer([&] {
        std::this_thread::sleep_for(400ms);
        c.send("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
        std::this_thread::sleep_for(400ms);  // 800 ms after the start, 400 ms into the body
        c.send("cde");
    });
    const auto read = read_request(c.server.get(), limits);
    peer.join();
    ASSERT_EQ(read.failure, Failure::None);
    EXPECT_EQ(read.request->body, "abcde");
}

TEST(HttpRequest, ControlBytesInAHeaderValueAreMalformed) {
    const std::string values[] = {"a\x01" "b", std::string("a\0b", 3), "a\x7f", "a\rb", "a\x1b[31m"};
    for (const std::string& value : values) {
        Connection c;
        c.send("GET / HTTP/1.1\r\nX-Test: " + value + "\r\n\r\n");
        EXPECT_EQ(read_request(c.server.get(), relay_limits()).failure, Failure::Malformed) << value.size();
    }
    Connection c;
    c.send("GET / HTTP/1.1\r\nX-Test: a\tb \xC3\xA9\r\n\r\n");
    const auto read = read_request(c.server.get(), relay_limits());
    ASSERT_EQ(read.failure, Failure::None);
    EXPECT_EQ(read.request->header("x-test"), "a\tb \xC3\xA9");
}


// The incremental reader gives what read_request gives, however the bytes are cut.
TEST(HttpRequest, TheIncrementalReaderTakesAnyCut) {
    using platform::http::RequestReader;
    const std::string text = "POST /p HTTP/1.1\r\nContent-Length: 7\r\nX-A: b\r\n\r\npayloadEXTRA";
    for (std::size_t cut : {1u, 2u, 5u, 40u, 45u, 46u, 48u, 100u}) {
        RequestReader reader(relay_limits());
        RequestReader::State state = RequestReader::State::Head;
        for (std::size_t at = 0; at < text.size() && state != RequestReader::State::Done; at += cut) {
            state = reader.feed(std::string_view(text).substr(at, cut));
        }
        ASSERT_EQ(state, RequestReader::State::Done) << cut;
        const auto request = reader.take();
        EXPECT_EQ(request.target, "/p");
        EXPECT_EQ(request.body, "payload") << cut;
    }
    RequestReader too_long(Limits{64, 1024, 1s});
    EXPECT_EQ(too_long.feed(std::string(64, 'a')), RequestReader::State::Failed);
    EXPECT_EQ(too_long.failure(), Failure::HeadTooLarge);
}

}  // namespace

namespace {

// A bare line feed ends no head: the reader refuses it as soon as it is seen, however the
// bytes are cut, while a line feed in the body is only data.
TEST(HttpRequest, ABareLineFeedInTheHeadIsMalformedAtOnce) {
    using platform::http::RequestReader;
    const struct {
        const char* bytes;
        RequestReader::State state;
    } cases[] = {
        {"GET / HTTP/1.1\n", RequestReader::State::Failed},
        {"GET / HTTP/1.1\r\nHost: x\n", RequestReader::State::Failed},
        {"GET / HTTP/1.1\r\nHost: x\r\n\n", RequestReader::State::Failed},
        {"\n", RequestReader::State::Failed},
        {"GET / HTTP/1.1\r\nHost: x\r\n", RequestReader::State::Head},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\n\nb", RequestReader::State::Done},
    };
    for (const auto& c : cases) {
        for (std::size_t cut : {std::size_t{1}, std::size_t{1000}}) {
            RequestReader reader(relay_limits());
            const std::string text = c.bytes;
            RequestReader::State state = RequestReader::State::Head;
            for (std::size_t at = 0; at < text.size() && (state == RequestReader::State::Head ||
                                                          state == RequestReader::State::Body);
                 at += cut)
                state = reader.feed(std::string_view(text).substr(at, cut));
            EXPECT_EQ(state, c.state) << c.bytes << " cut " << cut;
            if (state == RequestReader::State::Failed) {
                EXPECT_EQ(reader.failure(), Failure::Malformed) << c.bytes;
            }
        }
    }
}

}  // namespace
