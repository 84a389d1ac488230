#pragma once
// Reading one HTTP/1.x request from a connected socket and writing the answer, for the
// program's small loopback servers (the window kit's page server, the sign-in relay).
// Anything on the machine can connect to them, so every read is bounded: the head (request
// line and header lines, up to and including the blank line) by an exact byte cap and one
// time-out for the whole of it, the body by Content-Length, a cap and a time-out of its own.
//
//   platform::http::Limits limits{.max_head = 16 * 1024, .max_body = 1024 * 1024,
//                                 .timeout = std::chrono::seconds(5)};
//   auto read = platform::http::read_request(fd, limits);
//   if (!read.request) return;  // a breach: close without an answer
//   platform::http::send_all(fd, platform::http::response_text("HTTP/1.0", 204, "No Content", {}, ""));
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
    std::size_t max_head = 16 * 1024;  // bytes, blank line included; a head of exactly this size is read
    std::size_t max_body = 0;          // bytes of Content-Length accepted
    std::chrono::milliseconds timeout{10'000};  // for the whole head, then again for the whole body
};

struct Request {
    std::string method;   // as sent ("GET", "POST")
    std::string target;   // as sent, not decoded ("/a%20b?q=1")
    std::string version;  // "HTTP/1.1"
    Headers headers;      // in arrival order; names as sent, values without surrounding blanks
    std::string body;     // Content-Length bytes (empty without the header)

    // The first header of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class Failure {
    None,
    Closed,        // the peer closed (or reset) before the request was complete
    TimedOut,      // the head or the body did not arrive within the time-out
    HeadTooLarge,  // no blank line within max_head bytes
    Malformed,     // a request line or header line that is not HTTP (a bare line feed included), a
                   // bad or repeated Content-Length, or a Transfer-Encoding (bodies come by
                   // Content-Length only)
    BodyTooLarge,  // Content-Length over max_body
};

struct ReadResult {
    std::optional<Request> request;  // set exactly when failure is None
    Failure failure = Failure::None;
};

// Reads the request head and then its body. Never raises for what the peer does; an
// error of the socket itself counts as Closed. One request per connection: bytes the peer
// sends after the body are not part of the result (those that came in the same read as
// the head or the body are dropped).
ReadResult read_request(int fd, const Limits& limits);

// The same reading, fed by the caller: for a server that waits on several connections at
// once and must not let one silent peer hold the others. Feed it the bytes as they arrive;
// it applies read_request's rules and caps. The time-outs are the caller's to keep: one
// for the whole head, then a fresh one for the whole body (state() tells which runs).
class RequestReader {
public:
    enum class State { Head, Body, Done, Failed };

    explicit RequestReader(Limits limits) : limits_(limits) {}

    // Takes the bytes that arrived; those beyond the body are dropped.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    // How many more body bytes are wanted (while the body is read).
    std::size_t body_left() const;
    // Why reading failed (None unless state() is Failed).
    Failure failure() const { return failure_; }
    // The complete request; only once state() is Done.
    Request take() { return std::move(*request_); }

private:
    State fail(Failure failure);

    Limits limits_;
    State state_ = State::Head;
    Failure failure_ = Failure::None;
    std::string data_;         // the head so far
    std::size_t scanned_ = 0;  // no blank line ends before this
    std::size_t length_ = 0;   // Content-Length
    std::optional<Request> request_;
};

// "HTTP/1.0 204 No Content\r\n" + each "Name: value\r\n" + "\r\n" + body. Headers are
// written as given: the caller adds Content-Length where it wants one.
std::string response_text(std::string_view version, int status, std::string_view reason,
                          const Headers& headers, std::string_view body);

// Writes all of `bytes`, waiting at most `stall` for the socket to take more each time.
// A peer that hung up costs nothing but this answer: no SIGPIPE (whose default action
// ends the program) and false as the result. Also false when the peer stopped reading.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds stall = std::chrono::seconds(10));

}  // namespace platform::http
