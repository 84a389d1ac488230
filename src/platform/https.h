#pragma once
// The program's one HTTPS client (libcurl over OpenSSL), shared by the presigned-URL upload
// and the update channel, and its one loopback POST (plain HTTP to 127.0.0.1, for the
// sign-in relay's forwarder; see post_loopback). Every request trusts exactly the CA bundle given to
// `init_tls_trust` once at start-up: that bundle and nothing else (no system store, no
// CA folder), with certificate and host-name checks always on. A request made before the
// trust is set fails with a RuntimeError; it never falls back to the system store.
//
// Every request speaks HTTP/1.1 (the reason phrase of a status line exists only there),
// sends the URL byte for byte (no "/../" squashing, which would break a presigned
// signature), opens a fresh connection and closes it afterwards, asks for no content
// coding, and sets only the headers named here.
//
// Example (the update channel's bounded fetch):
//   auto response = https::GetResponse::open({.url = url, .user_agent = ua,
//                                             .operation_timeout = 2.0});
//   while (true) {
//       std::string chunk = response.read(65536, 2.0);
//       if (chunk.empty()) break;  // end of body
//       ...
//   }
//
// Threads: any number of requests may run at once on any threads; the trust setting is
// read-only once made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event.h"

namespace platform::https {

// Reads the CA bundle (PEM) once and makes it the trust of every later request. Throws
// FileNotFoundError/PermissionError/OSError when the file cannot be read and ValueError
// when it holds no certificate. Start-up calls it once; a later call replaces the trust
// for requests started afterwards.
void init_tls_trust(const std::filesystem::path& ca_bundle);

// A response whose status lies outside 200-299 (a redirect that was not followed
// included): "HTTP Error 404: Not Found", with the reason phrase as the server wrote it.
class HttpError : public base::Error {
public:
    HttpError(long status, std::string reason);
    long status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    long status_;
    std::string reason_;
};

// The request could not be made or completed: a refused URL or scheme, name resolution,
// connection, the TLS handshake or certificate check, a send or receive failure. The
// message is the client's own text, naming the underlying error.
class TransportError : public base::OSError {
public:
    explicit TransportError(const std::string& message) : base::OSError("URLError", message) {}
};
// Time-outs surface as base::TimeoutError("timed out").

// ---------------------------------------------------------------- PUT

// How a PUT ended. `error` is set only for Failed: "HTTP Error <code>: <phrase>" for a
// status outside 200-299, or the client's text (time-out, TLS, connection...).
struct PutResult {
    enum class Outcome { Sent, Cancelled, Failed };
    Outcome outcome = Outcome::Failed;
    long status = 0;  // the response status when one arrived
    std::string error{};
};

struct PutRequest {
    std::string url{};           // https only; used byte for byte
    std::string content_type{};  // the one header besides Content-Length
    std::string_view body{};     // sent plain with its exact Content-Length, never chunked
    // Tested before every read of the body (each block and the final empty read), and
    // every few milliseconds in every other phase: connecting, the TLS handshake, a send
    // the server does not take, an interim (1xx) answer. Once set there, the transfer is
    // abandoned and the connection closed. Once the whole body is out, the server gets
    // half a second from the cancel to finish its answer, which is then reported; an
    // answer still coming after that is abandoned like the rest.
    const base::Event* cancel = nullptr;
    // Longest wait for connecting, and longest time without a byte going out or coming in
    // once connected; a transfer that keeps moving is never cut however long it takes.
    double socket_timeout = 1200;
    // The largest block pulled from the body per read; each block goes to TLS in one write.
    std::size_t block_size = 8192;
};

// Sends one PUT and waits for the status; no redirect is followed, nothing is retried,
// and a response body is never read. A URL with user information ("user:pass@") is
// refused before connecting: the request never carries credentials of the client's
// making. Errors come back as values; only a missing trust setting (RuntimeError) and
// out-of-memory are thrown.
PutResult put(const PutRequest& request);

// ---------------------------------------------------------------- GET

struct GetRequest {
    std::string url{};         // https only; used byte for byte
    std::string user_agent{};  // the one header added
    // Longest wait for each network step of the opening: connecting, the TLS handshake,
    // sending the request and each wait for response bytes until the headers are in.
    double operation_timeout = 60;
    // Follow redirects, to https URLs only (at most 10 in a row). Off: a 3xx status is an
    // HttpError like any other status outside 200-299.
    bool follow_redirects = false;
    // When set, the whole exchange is over by this instant: the opening (every connection,
    // redirect, status and header line) and every later read. A wait still going on then
    // ends with base::TimeoutError, however busy the server keeps the connection. Unset,
    // only the per-step time-outs bound it.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// An open GET response, read in pieces. The connection is closed when it goes away.
class GetResponse {
public:
    // Connects, sends the GET and waits for the final status line and headers. Throws
    // HttpError for a status outside 200-299, base::TimeoutError when a network step waits
    // longer than the operation time-out, TransportError for every other failure, and
    // RuntimeError before the trust setting exists.
    static GetResponse open(const GetRequest& request);

    GetResponse(GetResponse&&) noexcept;
    GetResponse& operator=(GetResponse&&) noexcept;
    ~GetResponse();

    long status() const;
    // The value of the last header of that name (compared without regard to case), with
    // surrounding white space removed; nothing when absent.
    std::optional<std::string> header(std::string_view name) const;

    // The next body bytes: at least one and at most `max_bytes`, or an empty string at the
    // end of the body. Waits at most `timeout_seconds` without any byte arriving, and never
    // past the request's deadline; then throws base::TimeoutError("timed out"). A failed connection throws TransportError.
    // Bytes beyond what is asked for stay buffered (a bounded amount: the transfer pauses).
    std::string read(std::size_t max_bytes, double timeout_seconds);

    struct State;

private:
    explicit GetResponse(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------- loopback POST

// The client's one request without TLS: a POST in plain HTTP to a server of this machine,
// 127.0.0.1 at `port`, path "/", straight to it (a proxy in the environment is never
// asked, since it would receive the body). A second launch hands the sign-in callback it
// was started with to the running instance this way. Needs no trust setting.
struct LoopbackPost {
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> headers{};  // besides Content-Length
    std::string_view body{};
    double timeout = 2.0;  // longest wait for connecting, and for each wait for data
};

// How a loopback POST ended. `status` is set only for Answered; `error` (the client's
// text) for every other outcome.
struct LoopbackAnswer {
    enum class Outcome {
        Answered,    // a final status line came (the body is not read)
        Unanswered,  // the server closed or reset the connection before any answer
        Refused,     // nothing listens on the port
        TimedOut,    // a wait passed `timeout`
        Failed,      // anything else
    };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string error{};
};

// Sends one POST on a fresh connection; nothing is retried. Errors come back as values;
// only out-of-memory is thrown.
LoopbackAnswer post_loopback(const LoopbackPost& request);

}  // namespace platform::https
