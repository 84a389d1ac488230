#pragma once
// A real HTTPS server on 127.0.0.1 (a free port) for tests and benchmarks: OpenSSL over
// blocking sockets, one thread per connection, one request per connection. A request
// that asks for "Expect: 100-continue" gets "100 Continue" before its body is read, as
// real servers and object stores answer. It answers each path with a scripted answer and records what every request carried (method,
// target, headers, body, whether the body came chunked). Answers can be slow, held or
// redirecting; certificates come from test_support::TestCa, so a test picks a trusted,
// untrusted or wrong-host certificate by what it hands in.
//
// Example:
//   test_support::TestCa ca;
//   test_support::HttpsServer server(ca.issue({"IP:127.0.0.1"}));
//   server.answer("/put", {.status = 307, .reason = "Temporary Redirect"});
//   ... PUT to server.url("/put?sig=1") ...
//   auto seen = server.requests();  // seen[0].method == "PUT"
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 200;
    std::string reason{"OK"};
    HeaderList headers{};  // sent as given, after the status line
    std::string body{};
    // Content-Length of the body is sent unless this is false (then the connection's
    // close ends the body).
    bool send_content_length = true;
    // Wait before the status line goes out, after the request was read.
    std::chrono::milliseconds delay{0};
    // Send the body in pieces of this many bytes, pausing after each (0: all at once).
    std::size_t body_piece = 0;
    std::chrono::milliseconds piece_delay{0};
    // Stop sending the body at each of these byte offsets (in rising order) until release()
    // is called once more: the n-th stop of a connection waits for the n-th release since
    // the server began. A test paces the body by what it saw happen instead of by the clock.
    std::vector<std::size_t> body_holds{};
    // Stop reading the request body after this many bytes until release() is called: the
    // client's sends then block, as against a slow server.
    std::optional<std::size_t> hold_after_body_bytes{};
    // Read the request body in pieces of at most this many bytes, pausing after each
    // (0: as fast as it comes): a slow server that still keeps taking bytes.
    std::size_t read_piece = 0;
    std::chrono::milliseconds read_delay{0};
    // Interim answers ("HTTP/1.1 <code> <phrase>", no headers) sent after the body, before
    // the answer.
    std::vector<int> interim{};
    // When set: after the body, "102 Processing" again and again at this period instead of
    // any answer, until the client goes away or the server stops.
    std::optional<std::chrono::milliseconds> endless_interim{};
    // A pause before each header line after the status line (the given headers, then
    // Content-Length and Connection): a server that drips its headers.
    std::chrono::milliseconds header_delay{0};
    // When set: after the status line, header lines ("X-Wait: <n>") at this period without
    // end, until the client goes away or the server stops.
    std::optional<std::chrono::milliseconds> endless_headers{};
    // When set: after the head (status line, headers, blank line), body bytes at this
    // period without end, until the client goes away or the server stops. With status 101
    // and no Content-Length: a switch of protocols that the client never asked for.
    std::optional<std::chrono::milliseconds> endless_body{};
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line, query included
    HeaderList headers;  // in the order received
    std::string body;    // empty when the server keeps no bodies
    std::size_t body_bytes = 0;
    bool chunked = false;   // Transfer-Encoding: chunked was used
    bool complete = false;  // the whole body arrived (else the client gave up)

    // What the server really did with the body, for tests whose verdict rests on how long it
    // kept quiet: when it had read the head, when it read each stretch of the body (and how
    // many body bytes it had by then), and when the body ended (the answer follows at once
    // unless delayed) or the client went away.
    struct BodyRead {
        std::chrono::steady_clock::time_point at;
        std::size_t bytes;
    };
    std::chrono::steady_clock::time_point head_read{};
    std::vector<BodyRead> reads{};
    std::chrono::steady_clock::time_point ended{};

    // The longest stretch in which the client could have seen nothing of this request move,
    // when at most `in_flight` bytes can lie between its sends and the server's reads (its
    // send buffer, the server's receive buffer): the longest pause between two reads, and
    // the wait from the read that left no more than `in_flight` bytes of the body unread
    // (from then on the client may have sent its last byte) to the end of the body.
    std::chrono::steady_clock::duration longest_quiet(std::size_t in_flight) const;

    // The value of the header (name compared without regard to case); nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

struct ServerOptions {
    // Keep request bodies for requests(); off for benchmarks, which only count bytes.
    bool keep_bodies = true;
    // The receive buffer of every connection, in bytes (0: the system's, which on loopback
    // grows to megabytes). A small one makes the client feel each pause of a slow reader
    // instead of filling buffers and waiting for the answer.
    int receive_buffer = 0;
};

class HttpsServer {
public:
    explicit HttpsServer(const TestCertificate& cert, ServerOptions options = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>" followed by `path` (which may carry a query).
    std::string url(std::string_view path) const;
    // The answer for a path (the target up to "?"); other paths get 200 OK, empty body.
    void answer(const std::string& path, Answer answer);

    // Requests seen so far, in the order they ended (complete or not).
    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the request bodies received so far, all connections together, reach n bytes.
    bool wait_for_body_bytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lets every held request read on, and every held answer body past its next stop.
    void release();
    // TCP connections accepted so far, failed TLS handshakes included.
    std::size_t connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
