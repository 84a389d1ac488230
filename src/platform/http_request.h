#pragma once
// Reading one HTTP/1.x request as its bytes arrive, and writing the answer's text, for the
// program's loopback server (platform/loopback_server.h), which keeps the connections and
// their deadlines. Anything on the machine can connect, so reading is bounded: the head
// (request line and header lines, up to and including the blank line) by an exact byte
// cap, the body by Content-Length and a cap of its own.
//
// Example:
//   platform::http::RequestReader reader({.max_head = 16 * 1024, .max_body = 0});
//   if (reader.feed(bytes_that_came) == platform::http::RequestReader::State::Done) {
//       platform::http::Request request = reader.take();
//       std::string answer = platform::http::response_text("HTTP/1.0", 204, "No Content", {}, "");
//   }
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
    // The loopback server's deadline for the whole head, then again for the whole body.
    std::chrono::milliseconds timeout{10'000};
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
    HeadTooLarge,  // no blank line within max_head bytes
    Malformed,     // a request line or header line that is not HTTP (a bare line feed included), a
                   // bad or repeated Content-Length, or a Transfer-Encoding (bodies come by
                   // Content-Length only)
    BodyTooLarge,  // Content-Length over max_body
};

// Fed the bytes of one connection as they arrive, so that a server waiting on several
// connections at once is never held by one silent peer. One request per connection: bytes
// the peer sends after the body are not part of it. Never raises for what the peer sends.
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

}  // namespace platform::http
