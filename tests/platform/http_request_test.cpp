// Reading requests as their bytes arrive, and the text of an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_request.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Failure;
using platform::http::Limits;
using platform::http::Request;
using platform::http::RequestReader;

// Both members stay empty and None when the pieces run out before the reader reaches Done or
// Failed.
struct Read {
    std::optional<Request> request;  // once whole
    Failure failure = Failure::None;
};

// Feeds `pieces` one after the other, as a peer's reads would bring them.
Read read_pieces(const std::vector<std::string>& pieces, const Limits& limits) {
    // A fresh reader per call, so no state carries over between tests.
    RequestReader reader(limits);
    for (const std::string& piece : pieces) {
        // Returns at the first Done or Failed, so any later pieces are never fed.
        const RequestReader::State state = reader.feed(piece);
        if (state == RequestReader::State::Done) return {reader.take(), Failure::None};
        if (state == RequestReader::State::Failed) return {std::nullopt, reader.failure()};
    }
    return {};
}

Read read_text(const std::string& text, const Limits& limits) { return read_pieces({text}, limits); }

// Positional order is head cap, body cap, time-out: 16 KiB, 1 MiB and 2 s.
Limits relay_limits() { return Limits{16 * 1024, 1024 * 1024, 2s}; }

TEST(HttpRequest, ReadsLineHeadersAndABodyThatArrivesInPieces) {
    auto read = read_pieces(
        {"POST /cb?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-relay-token:  abc \r\nContent-Length: 11\r\n\r\nhello", " world"},
        relay_limits());
    ASSERT_EQ(read.failure, Failure::None);
    ASSERT_TRUE(read.request);
    EXPECT_EQ(read.request->method, "POST");
    EXPECT_EQ(read.request->target, "/cb?x=1");
    EXPECT_EQ(read.request->version, "HTTP/1.1");
    // Lookup ignores the case of the name, and the value loses the spaces around it: "  abc "
    // becomes "abc".
    EXPECT_EQ(read.request->header("X-Relay-Token"), "abc");
    EXPECT_EQ(read.request->header("content-length"), "11");
    EXPECT_EQ(read.request->header("Cookie"), std::nullopt);
    EXPECT_EQ(read.request->body, "hello world");
    // The stored headers keep each name as sent and in arrival order; only lookup folds case.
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
        std::string head = head_of_size(size);
        ASSERT_EQ(head.size(), size);
        auto read = read_text(head, relay_limits());
        EXPECT_EQ(read.failure, expected) << size;
        EXPECT_EQ(read.request.has_value(), expected == Failure::None) << size;
    }
}

TEST(HttpRequest, TheBodyCapAndContentLengthRules) {
    // Each head is complete, so the verdict comes from its content alone. An oversized length,
    // even one too big for any integer, is BodyTooLarge rather than Malformed. Repeated
    // Content-Length, chunked encoding, a request line without exactly three parts or with a
    // non-HTTP version, a header without a colon, a folded line and a space in a name are all
    // Malformed.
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
        EXPECT_EQ(read_text(k.head, relay_limits()).failure, k.expected) << k.head;
    }
    // Exactly the body cap is read.
    auto read = read_text("POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + std::string(1024 * 1024, 'b'),
                          relay_limits());
    // A body of exactly 1048576 bytes, the cap, is accepted.
    ASSERT_EQ(read.failure, Failure::None);
    EXPECT_EQ(read.request->body.size(), 1024u * 1024);
}

TEST(HttpRequest, AnAnswerIsItsLineItsHeadersAndItsBody) {
    // The answer is the status line, each header as "name: value" with CRLF, a blank line and then
    // the body, with headers in the order given.
    EXPECT_EQ(platform::http::response_text("HTTP/1.0", 403, "Forbidden", {{"Content-Length", "0"}}, ""),
              "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(platform::http::response_text("HTTP/1.1", 200, "OK", {{"A", "1"}, {"B", "2"}}, "body"),
              "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\nbody");
}

TEST(HttpRequest, ControlBytesInAHeaderValueAreMalformed) {
    // The NUL needs the explicit length 3 to stay in the string; a bare CR inside a value is
    // refused like the other control bytes.
    const std::string values[] = {"a\x01" "b", std::string("a\0b", 3), "a\x7f", "a\rb", "a\x1b[31m"};
    for (const std::string& value : values) {
        EXPECT_EQ(read_text("GET / HTTP/1.1\r\nX-Test: " + value + "\r\n\r\n", relay_limits()).failure,
                  Failure::Malformed)
            << value.size();
    }
    // A tab and bytes at or above 0x80 are allowed inside a value and kept as they are.
    const auto read = read_text("GET / HTTP/1.1\r\nX-Test: a\tb \xC3\xA9\r\n\r\n", relay_limits());
    ASSERT_EQ(read.failure, Failure::None);
    EXPECT_EQ(read.request->header("x-test"), "a\tb \xC3\xA9");
}

// However the bytes are cut, the same request comes out.
TEST(HttpRequest, TheReaderTakesAnyCut) {
    // The head ends at byte 47. Cuts of 45, 46 and 48 end a piece just before, inside and just
    // past the closing CRLF pair. EXTRA lies beyond the 7 body bytes and must not join the body.
    const std::string text = "POST /p HTTP/1.1\r\nContent-Length: 7\r\nX-A: b\r\n\r\npayloadEXTRA";
    for (std::size_t cut : {1u, 2u, 5u, 40u, 45u, 46u, 48u, 100u}) {
        RequestReader reader(relay_limits());
        RequestReader::State state = RequestReader::State::Head;
        // Feeding stops at Done, so with small cuts EXTRA is never fed; with a cut of 100 it
        // arrives in the same piece as the body.
        for (std::size_t at = 0; at < text.size() && state != RequestReader::State::Done; at += cut) {
            state = reader.feed(std::string_view(text).substr(at, cut));
        }
        ASSERT_EQ(state, RequestReader::State::Done) << cut;
        const auto request = reader.take();
        EXPECT_EQ(request.target, "/p");
        EXPECT_EQ(request.body, "payload") << cut;
    }
    // 64 bytes with no line end already fill a 64-byte head cap and leave no room for the blank
    // line, so the reader fails at once.
    RequestReader too_long(Limits{64, 1024, 1s});
    EXPECT_EQ(too_long.feed(std::string(64, 'a')), RequestReader::State::Failed);
    EXPECT_EQ(too_long.failure(), Failure::HeadTooLarge);
}

// A bare line feed ends no head: the reader refuses it as soon as it is seen, however the
// bytes are cut, while a line feed in the body is only data.
TEST(HttpRequest, ABareLineFeedInTheHeadIsMalformedAtOnce) {
    // A head still missing its blank line stays in Head. Line feeds inside a 4-byte body are data,
    // so that case reaches Done.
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
        // A cut of 1 shows the bare line feed in a piece of its own; a cut of 1000 feeds the whole
        // text at once.
        for (std::size_t cut : {std::size_t{1}, std::size_t{1000}}) {
            RequestReader reader(relay_limits());
            const std::string text = c.bytes;
            RequestReader::State state = RequestReader::State::Head;
            // Feeding stops once the reader leaves Head or Body, so a Failed state is read before
            // any further piece could change it.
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
