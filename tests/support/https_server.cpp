/*
 * Runs the scripted HTTPS test server. The constructor loads the certificate into an SSL_CTX,
 * binds a kernel-chosen loopback port and starts an acceptor thread. accept_loop starts one worker
 * per connection, and each worker runs serve: it does the TLS handshake, parses the request line
 * and headers, and looks up the Answer by path. It then reads the body, chunked or by
 * Content-Length, with optional holds and pacing, records the request and sends the answer. One
 * mutex guards all shared state, and the condition variable `changed` wakes both server-side waits
 * and the test's wait_for_* calls. The destructor sets stopping and shuts sockets to unblock every
 * thread, then joins them.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

// Each char goes through unsigned char before tolower, as tolower requires.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A trailing '\r' is stripped as well, so a header value loses a stray CR.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test HTTPS server: " + what); }

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

// Returns the first match in receive order; header_count tells whether there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Example: Content-Length 1000, in_flight 300, head at 0 ms, reads reaching 400 B at 10 ms, 800 B
// at 50 ms and 1000 B at 60 ms, end at 61 ms. The gaps are 10, 40, 10 and 1 ms. 800 B is the first
// read where bytes + 300 >= 1000, giving 61 - 50 = 11 ms, so the result is 40 ms.
std::chrono::steady_clock::duration RecordedRequest::longest_quiet(std::size_t in_flight) const {
    // Taking the larger of bytes read and Content-Length lets chunked bodies, which carry no
    // Content-Length, use the bytes actually read.
    std::size_t length = body_bytes;
    if (auto cl = header("Content-Length")) length = std::max<std::size_t>(length, std::stoul(std::string(trim(*cl))));
    auto previous = head_read;
    std::chrono::steady_clock::duration longest{0};
    std::optional<std::chrono::steady_clock::time_point> last_sends_possible;
    // When the whole body fits in flight, the client may have sent its last byte before any read.
    if (length <= in_flight) last_sends_possible = head_read;
    for (const BodyRead& r : reads) {
        longest = std::max(longest, r.at - previous);
        previous = r.at;
        if (!last_sends_possible && r.bytes + in_flight >= length) last_sends_possible = r.at;
    }
    longest = std::max(longest, ended - previous);
    if (last_sends_possible) longest = std::max(longest, ended - *last_sends_possible);
    return longest;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return std::size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

struct HttpsServer::Impl {
    ServerOptions options;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    int listen_fd = -1;
    int port = 0;
    std::thread acceptor;

    // Guards every field below; `changed` is notified whenever a waiter's condition may have
    // changed.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    // A lifetime count of release() calls, never reset: holds wait for an absolute count, not a
    // fresh one.
    std::size_t releases = 0;
    std::map<std::string, Answer> answers;
    std::vector<RecordedRequest> seen;
    std::size_t body_bytes_total = 0;
    std::size_t accepted = 0;
    // Lets the destructor shut down sockets that workers are still blocked on.
    std::set<int> open_fds;
    // Threads stay here until the destructor joins them.
    std::vector<std::thread> workers;

    void accept_loop() {
        while (true) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex);
            // stopping is checked under the lock after accept returns, so a socket accepted during
            // shutdown is closed instead of served. The destructor's shutdown of the listening
            // socket makes accept fail and reach this check.
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            ++accepted;
            open_fds.insert(fd);
            // The fd is registered under the same lock as the stopping check, so the destructor's
            // shutdown sweep cannot miss it.
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One buffered TLS connection.
    struct Conn {
        SSL* ssl;
        std::string in;
        std::size_t pos = 0;

        // Reads up to 256 KiB into a stack buffer. The buffer is emptied only once fully consumed,
        // so unread bytes survive. A view returned by some() holds only until the next fill.
        bool fill() {
            char buf[256 * 1024];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return false;
            if (pos == in.size()) {
                in.clear();
                pos = 0;
            }
            in.append(buf, std::size_t(n));
            return true;
        }
        std::optional<std::string> line() {
            while (true) {
                auto nl = in.find("\r\n", pos);
                if (nl != std::string::npos) {
                    std::string l = in.substr(pos, nl - pos);
                    pos = nl + 2;
                    return l;
                }
                // Gives up when over 64 KiB is pending without a CRLF, or when the stream ends.
                if (in.size() - pos > 64 * 1024 || !fill()) return std::nullopt;
            }
        }
        // Up to `max` bytes (at least one), or nothing at the end of the stream.
        std::optional<std::string_view> some(std::size_t max) {
            // Reads from the socket only when nothing is buffered, so it may return fewer than max
            // bytes.
            if (pos == in.size() && !fill()) return std::nullopt;
            std::size_t n = std::min(max, in.size() - pos);
            std::string_view out(in.data() + pos, n);
            pos += n;
            return out;
        }
        bool write(std::string_view bytes) {
            while (!bytes.empty()) {
                int n = SSL_write(ssl, bytes.data(), int(bytes.size()));
                if (n <= 0) return false;
                bytes.remove_prefix(std::size_t(n));
            }
            return true;
        }
    };

    // The request belongs to this worker alone, so its fields are updated without the lock. reads
    // keeps cumulative byte counts, as longest_quiet expects.
    void count_body(RecordedRequest& req, std::string_view piece) {
        req.body_bytes += piece.size();
        req.reads.push_back({std::chrono::steady_clock::now(), req.body_bytes});
        if (options.keep_bodies) req.body.append(piece);
        std::lock_guard lock(mutex);
        body_bytes_total += piece.size();
        changed.notify_all();
    }

    // Waits until release() was called `n` times; false when the server is stopping.
    bool wait_release(std::size_t n = 1) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return releases >= n || stopping; });
        return !stopping;
    }

    // Reads the body the headers announce; false when the client went away first.
    bool read_body(Conn& c, RecordedRequest& req, const Answer& a) {
        // SIZE_MAX: no hold (or the hold is over).
        std::size_t hold = a.hold_after_body_bytes.value_or(SIZE_MAX);
        // This waits for a lifetime release count of 1, so once any release has happened, later
        // holds on any connection pass at once.
        auto maybe_hold = [&] {
            if (hold != SIZE_MAX && req.body_bytes >= hold) {
                wait_release();
                hold = SIZE_MAX;
            }
        };
        auto te = req.header("Transfer-Encoding");
        if (te && iequals(trim(*te), "chunked")) {
            req.chunked = true;
            while (true) {
                auto size_line = c.line();
                if (!size_line) return false;
                // The size is parsed as hex up to the first non-hex character. Holds and read
                // pacing do not apply to chunked bodies.
                std::size_t size = std::stoul(*size_line, nullptr, 16);
                std::size_t left = size;
                while (left > 0) {
                    auto piece = c.some(left);
                    if (!piece) return false;
                    left -= piece->size();
                    count_body(req, *piece);
                }
                // This consumes the CRLF after each chunk's data; for the zero-size chunk it is
                // the blank line that ends the body.
                if (!c.line()) return false;
                if (size == 0) return true;
            }
        }
        std::size_t length = 0;
        if (auto cl = req.header("Content-Length")) length = std::stoul(std::string(trim(*cl)));
        // Checked before the loop, so a hold at 0 stops before any body byte is read.
        maybe_hold();
        std::size_t next_pause = a.read_piece > 0 ? a.read_piece : SIZE_MAX;
        while (req.body_bytes < length) {
            std::size_t want = length - req.body_bytes;
            // Reads are cut to end exactly at the hold or pause offset. Example: read_piece 1000,
            // hold 2500: reads end at 1000 (pause), 2000 (pause), 2500 (hold), then 3000 (pause).
            if (hold != SIZE_MAX && hold > req.body_bytes) want = std::min(want, hold - req.body_bytes);
            if (next_pause != SIZE_MAX) want = std::min(want, next_pause - req.body_bytes);
            auto piece = c.some(want);
            if (!piece) return false;
            count_body(req, *piece);
            maybe_hold();
            // Equality is enough because want never carries body_bytes past next_pause.
            if (req.body_bytes == next_pause) {
                next_pause += a.read_piece;
                if (!pause(a.read_delay)) return false;
            }
        }
        return true;
    }

    // Waits `d`; false when the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns true when stopping, so this returns false on stop and
        // true on timeout.
        return !changed.wait_for(lock, d, [this] { return stopping; });
    }

    static std::string status_line(int status, std::string_view reason) {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    }

    // Interim answers after the body; false when the client went away or the server stops.
    bool send_interim(Conn& c, const Answer& a) {
        // Any interim code other than 100 gets the phrase "Processing".
        for (int status : a.interim)
            if (!c.write(status_line(status, status == 100 ? "Continue" : "Processing") + "\r\n")) return false;
        if (!a.endless_interim) return true;
        // The endless case ends only by a failed write or a stop, and it always returns false.
        while (c.write(status_line(102, "Processing") + "\r\n"))
            if (!pause(*a.endless_interim)) return false;
        return false;
    }

    // The order is: interim answers, delay, status line and headers, then body.
    bool send_answer(Conn& c, const Answer& a) {
        if (!send_interim(c, a)) return false;
        if (a.delay.count() > 0) {
            std::unique_lock lock(mutex);
            if (changed.wait_for(lock, a.delay, [this] { return stopping; })) return false;
        }
        std::vector<std::string> lines;
        for (const auto& [n, v] : a.headers) lines.push_back(n + ": " + v + "\r\n");
        if (a.send_content_length) lines.push_back("Content-Length: " + std::to_string(a.body.size()) + "\r\n");
        // Always sent, as each connection carries only one request.
        lines.push_back("Connection: close\r\n");
        // The scripted headers, Content-Length and Connection lines are never sent in this mode.
        if (a.endless_headers) {
            if (!c.write(status_line(a.status, a.reason))) return false;
            for (std::size_t n = 0; c.write("X-Wait: " + std::to_string(n) + "\r\n"); ++n)
                if (!pause(*a.endless_headers)) return false;
            return false;
        }
        if (a.header_delay.count() > 0) {
            if (!c.write(status_line(a.status, a.reason))) return false;
            // The pause comes before each header line, but not before the closing blank line.
            for (const std::string& line : lines)
                if (!pause(a.header_delay) || !c.write(line)) return false;
            if (!c.write("\r\n")) return false;
        } else {
            std::string head = status_line(a.status, a.reason);
            for (const std::string& line : lines) head += line;
            head += "\r\n";
            if (!c.write(head)) return false;
        }
        if (a.endless_body) {
            while (c.write(std::string(512, 'z')))
                if (!pause(*a.endless_body)) return false;
            return false;
        }
        std::size_t at = 0, stops_passed = 0;
        while (true) {
            // The n-th hold offset waits for n lifetime releases. Holds at the same offset each
            // need their own release, and offsets past the body's end are never waited on.
            while (stops_passed < a.body_holds.size() && a.body_holds[stops_passed] <= at)
                if (!wait_release(++stops_passed)) return false;
            if (at >= a.body.size()) return true;
            std::size_t end = a.body.size();
            if (a.body_piece > 0) end = std::min(end, at + a.body_piece);
            if (stops_passed < a.body_holds.size()) end = std::min(end, a.body_holds[stops_passed]);
            if (!c.write(std::string_view(a.body).substr(at, end - at))) return false;
            at = end;
            // A pause follows only pieces that end on a multiple of body_piece or at the body's
            // end. Example: body_piece 100, hold 150: send 0–100 and pause, send 100–150 with no
            // pause, wait for release, send 150–200 and pause.
            if (a.body_piece > 0 && (at % a.body_piece == 0 || at == a.body.size()) && !pause(a.piece_delay))
                return false;
        }
    }

    void serve(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        RecordedRequest req;
        bool got_request_line = false;
        if (SSL_accept(ssl) == 1) {
            Conn c{ssl, {}, 0};
            if (auto request_line = c.line()) {
                got_request_line = true;
                auto sp1 = request_line->find(' ');
                auto sp2 = request_line->find(' ', sp1 + 1);
                req.method = request_line->substr(0, sp1);
                req.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
                while (auto l = c.line()) {
                    if (l->empty()) break;
                    auto colon = l->find(':');
                    if (colon == std::string::npos) continue;
                    req.headers.emplace_back(l->substr(0, colon), std::string(trim(std::string_view(*l).substr(colon + 1))));
                }
                req.head_read = std::chrono::steady_clock::now();
                Answer a;
                {
                    std::lock_guard lock(mutex);
                    // The lookup uses the target up to '?'. An unknown path keeps the default
                    // Answer: 200 OK with an empty body.
                    auto it = answers.find(req.target.substr(0, req.target.find('?')));
                    if (it != answers.end()) a = it->second;
                }
                // A client that waits for leave to send its body (curl does, for large
                // bodies) gets it at once, as from real servers, so it never idles out its
                // own wait.
                if (auto expect = req.header("Expect"); expect && iequals(trim(*expect), "100-continue"))
                    c.write(status_line(100, "Continue") + "\r\n");
                // A complete request is recorded before its answer goes out, so wait_for_requests
                // sees it even while the answer is held or endless.
                req.complete = read_body(c, req, a);
                req.ended = std::chrono::steady_clock::now();
                if (req.complete) {
                    record(req);
                    send_answer(c, a);
                    SSL_shutdown(ssl);
                }
            }
        }
        // Clears what this connection left in OpenSSL's per-thread error queue.
        ERR_clear_error();
        SSL_free(ssl);
        {
            std::lock_guard lock(mutex);
            // The fd leaves open_fds before close, so the destructor never shuts down a descriptor
            // number already reused elsewhere.
            open_fds.erase(fd);
        }
        ::close(fd);
        // An incomplete request is recorded only after its socket is closed.
        if (got_request_line && !req.complete) record(req);
    }

    void record(const RecordedRequest& req) {
        std::lock_guard lock(mutex);
        seen.push_back(req);
        changed.notify_all();
    }
};

HttpsServer::HttpsServer(const TestCertificate& cert, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    // A client that hangs up mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->options = options;
    impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->ctx) fail("SSL_CTX_new");
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert.cert_pem.data(), int(cert.cert_pem.size())), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size())), &BIO_free);
    X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
    // copies are freed either way.
    bool ok = x && k && SSL_CTX_use_certificate(impl_->ctx.get(), x) == 1 &&
              SSL_CTX_use_PrivateKey(impl_->ctx.get(), k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    if (!ok) fail("certificate or key refused");

    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listen_fd < 0) fail("socket");
    // Set before listen, so accepted connections inherit it and announce their window by it.
    if (options.receive_buffer > 0)
        ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0)
        fail("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // Started last, once the socket and port are ready.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

HttpsServer::~HttpsServer() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        // Setting stopping and notifying wakes every hold, pause and delay. The shutdowns make
        // accept4 and blocked SSL reads and writes fail.
        impl_->stopping = true;
        impl_->changed.notify_all();
        ::shutdown(impl_->listen_fd, SHUT_RDWR);
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is joined first so no worker can be added afterwards. Workers are then joined
    // outside the lock, because they need it to finish.
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mutex);
        workers.swap(impl_->workers);
    }
    for (auto& t : workers) t.join();
    ::close(impl_->listen_fd);
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Replaces any earlier answer for the path; it applies to requests whose headers are read
// afterwards.
void HttpsServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock.
    return impl_->seen;
}

bool HttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns false if the timeout passes first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

bool HttpsServer::wait_for_body_bytes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->body_bytes_total >= n; });
}

void HttpsServer::release() {
    std::lock_guard lock(impl_->mutex);
    // Raises the lifetime count that every hold compares against.
    ++impl_->releases;
    impl_->changed.notify_all();
}

std::size_t HttpsServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    // Counts every accepted socket, even when its TLS handshake then fails.
    return impl_->accepted;
}

}  // namespace test_support
