#pragma once
// The one HTTP server loop behind the program's loopback servers (the window kit's page
// server, the sign-in relay): 127.0.0.1 at a port the system assigns, one thread that
// waits on every connection at once, one request per connection. Anything on the machine
// can connect, so the loop alone bounds what a connection may cost: a fixed deadline for
// the whole head and then one for the whole body (however the peer drips), a bound on the
// connections held at once, and an answer written as the peer takes it. Each server adds
// only its own rules and answers.
//
// A place is made for a new connection by closing the connection silent the longest
// (a waiting request before a sent answer); a connection whose whole request has arrived
// is read and answered, never closed unread. An exception from a server's answer closes
// that connection without an answer.
//
// Example:
//   platform::http::LoopbackServer server(
//       {.limits = {.max_head = 16 * 1024, .max_body = 0, .timeout = std::chrono::seconds(10)}},
//       [](platform::http::Request& request) -> std::optional<platform::http::Reply> {
//           return platform::http::Reply{platform::http::response_text("HTTP/1.0", 204, "No Content", {}, "")};
//       });
//   server.start();  // serves on a thread of its own until `server` is destroyed
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "platform/http_request.h"

namespace platform::http {

// An answer: `bytes` (status line, header lines, a body held in memory), then, when `file`
// is open, `file_size` bytes of that file.
struct Reply {
    std::string bytes;
    base::UniqueFd file;
    std::uint64_t file_size = 0;
};

struct ServerOptions {
    Limits limits;                 // caps; `timeout` is the head's deadline, then the body's
    std::size_t max_open = 256;    // connections held at once
    // After the answer the server stops sending and reads what the peer still sends, up to
    // these, so that closing does not reset the connection and throw the answer away.
    std::chrono::milliseconds drain_time{2000};
    std::size_t max_drain = 256 * 1024;
    // Longest wait for the peer to take more of the answer.
    std::chrono::milliseconds stall{10'000};
    // Told why the server stopped serving (a failed poll, no memory); the program goes on.
    std::function<void(const std::string& why)> on_stop;
};

class LoopbackServer {
public:
    // The answer to a complete request, or nothing to close without one. Runs on the
    // server's thread, one request at a time; requests that complete together are taken in
    // the order their connections came.
    using OnRequest = std::function<std::optional<Reply>(Request& request)>;
    // The answer to a request that could not be read, or nothing to close without one. Not
    // given: closed. A peer that leaves, or misses a deadline, is closed without a word.
    using OnFailure = std::function<std::optional<Reply>(Failure failure)>;

    // Binds and listens; throws the fitting OSError.
    LoopbackServer(ServerOptions options, OnRequest on_request, OnFailure on_failure = nullptr);
    // Stops serving: the thread ends, the listener and every open connection are closed.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // Serves on a thread of its own. Once only.
    void start();
    // Serves on a thread of its own for the life of the process: the server goes on when
    // this object is gone, so nothing has to be kept (or leaked) to keep it.
    void start_for_life();

    struct State;

private:
    std::shared_ptr<State> state_;
    bool for_life_ = false;
};

}  // namespace platform::http
