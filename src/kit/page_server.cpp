#include "kit/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "base/text.h"
#include "kit/log.h"
#include "kit/mime.h"
#include "platform/http_request.h"
#include "platform/sys.h"

namespace kit {

struct PageServer::State {
    base::UniqueFd listener;
    base::UniqueFd stop;  // eventfd: readable once the owner is gone
    std::uint16_t port = 0;
    std::optional<std::string> root;  // real path of the served folder
    std::optional<std::string> html;  // the one page of an inline-HTML window
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr auto IO_TIMEOUT = std::chrono::seconds(10);
// Connections held at once. Any local process can open more; the oldest one still
// waiting for its head then makes room, so a real request always gets in at once. Far
// below the usual 1,024-descriptor limit, which the rest of the program needs too.
constexpr std::size_t MAX_CONNECTIONS = 256;
constexpr auto BACKOFF = std::chrono::milliseconds(100);
constexpr std::size_t MAX_DRAIN = 256 * 1024;
constexpr auto DRAIN_TIME = std::chrono::seconds(2);

struct Response {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
    // A file's answer is its open descriptor, sent as the peer takes it: a peer that asks
    // and never reads then costs no memory and no reading on the server's one thread.
    base::UniqueFd file;
    std::uint64_t file_size = 0;
};

Response error_response(int status, std::string reason) {
    Response r;
    r.status = status;
    r.reason = std::move(reason);
    r.content_type = "text/plain";
    r.body = std::to_string(status) + " " + r.reason + "\n";
    return r;
}

bool has_parent_segment(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

bool open_regular_file(const std::string& real_path, Response& r) {
    // The resolved path holds no links; O_NOFOLLOW refuses one swapped in since.
    // Any failure answers not-found: the page learns nothing about the folder around it.
    try {
        base::UniqueFd fd = platform::sys::open(real_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st = platform::sys::fstat(fd.get());
        if (!S_ISREG(st.st_mode)) return false;
        r.file = std::move(fd);
        r.file_size = static_cast<std::uint64_t>(st.st_size);
        return true;
    } catch (const base::OSError&) {
        return false;
    }
}

Response serve_file(const PageServer::State& state, const std::string& decoded_path) {
    if (decoded_path.find('\0') != std::string::npos || has_parent_segment(decoded_path)) {
        logger().warning("page server refused a path outside its folder: " + base::quoted(decoded_path.substr(0, 200)));
        return error_response(404, "Not Found");
    }
    std::string rel = decoded_path.substr(1);
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    std::string wanted = *state.root + "/" + rel;
    char resolved[PATH_MAX];
    if (::realpath(wanted.c_str(), resolved) == nullptr) return error_response(404, "Not Found");
    std::string real = resolved;
    if (real.size() <= state.root->size() + 1 || real.compare(0, state.root->size(), *state.root) != 0 ||
        real[state.root->size()] != '/') {
        logger().warning("page server refused a link that leaves its folder: " + base::quoted(decoded_path.substr(0, 200)));
        return error_response(404, "Not Found");
    }
    Response r;
    if (!open_regular_file(real, r)) return error_response(404, "Not Found");
    r.content_type = mime::guess_type(rel).value_or("application/octet-stream");
    return r;
}

// A page of any other site can reach this port under a name of its own that resolves to
// 127.0.0.1 (DNS rebinding), but its requests then carry that name: only our own two
// names for this port are answered.
bool own_host(const PageServer::State& state, const platform::http::Request& request) {
    std::optional<std::string> host;
    for (const auto& [name, value] : request.headers) {
        if (base::ascii_lower(name) != "host") continue;
        if (host) return false;  // two of them: which one a proxy would use is anyone's guess
        host = base::ascii_lower(value);
    }
    if (!host) return false;
    std::string port = ":" + base::numbers::integer(static_cast<std::uint64_t>(state.port));
    return *host == "127.0.0.1" + port || *host == "localhost" + port;
}

Response answer(const PageServer::State& state, const platform::http::Request& request, bool& head_only) {
    head_only = request.method == "HEAD";
    if (!own_host(state, request)) {
        logger().warning("page server refused a request for host " +
                         base::quoted(request.header("Host").value_or("").substr(0, 200)));
        return error_response(421, "Misdirected Request");
    }
    if (request.method != "GET" && request.method != "HEAD") return error_response(405, "Method Not Allowed");
    std::string_view target = request.target;
    if (target.front() != '/') return error_response(400, "Bad Request");
    target = target.substr(0, target.find_first_of("?#"));
    // Raw bytes, so "%2e%2e" is seen as ".." before anything looks at the path.
    auto decoded = base::unicode::percent_decode_raw(target);
    if (!decoded) return error_response(400, "Bad Request");
    if (state.html) {
        if (*decoded != "/" && *decoded != "/index.html") return error_response(404, "Not Found");
        Response r;
        r.content_type = "text/html";
        r.body = *state.html;
        return r;
    }
    return serve_file(state, *decoded);
}

std::string response_bytes(const Response& r, bool head_only) {
    platform::http::Headers headers = {
        {"Content-Type", r.content_type},
        {"Content-Length", base::numbers::integer(r.file ? r.file_size : static_cast<std::uint64_t>(r.body.size()))},
        // Each window starts from a fresh page; nothing of an older build may linger.
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Connection", "close"},
    };
    std::string_view body = head_only ? std::string_view() : std::string_view(r.body);
    return platform::http::response_text("HTTP/1.1", r.status, r.reason, headers, body);
}

// sendfile has no MSG_NOSIGNAL: a peer that hung up raises SIGPIPE, whose default action
// ends the program. This thread keeps it blocked, and takes the one a write left pending.
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_pending_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec none{0, 0};
    while (::sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
    }
}

void set_low_water(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

// One connection of the event loop. It waits for its whole head without holding anything
// but its descriptor; only a complete head is read and answered, and the answer is
// written as the peer takes it.
struct Connection {
    enum class Phase { Head, Answer, Drain };
    base::UniqueFd fd;
    Phase phase = Phase::Head;
    Clock::time_point deadline;  // the whole head; then each stall of the answer; the drain
    std::string out;  // the head of the answer, and the body unless it comes from `file`
    std::size_t sent = 0;
    base::UniqueFd file;
    off_t file_offset = 0;
    std::uint64_t file_left = 0;
    bool drain_after = false;  // the head was not read to its end (an over-long one)
    std::size_t drained = 0;
};

class Loop {
public:
    explicit Loop(std::shared_ptr<PageServer::State> state) : state_(std::move(state)) {}

    void run() {
        std::vector<pollfd> fds;
        std::vector<std::list<Connection>::iterator> which;
        for (;;) {
            auto now = Clock::now();
            expire(now);
            fds.clear();
            which.clear();
            fds.push_back({state_->stop.get(), POLLIN, 0});
            bool accepting = now >= paused_until_;
            fds.push_back({state_->listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                short events = it->phase == Connection::Phase::Answer ? POLLOUT : POLLIN;
                fds.push_back({it->fd.get(), events, 0});
                which.push_back(it);
            }
            try {
                platform::sys::poll(fds.data(), fds.size(), wait_time(now, accepting));
            } catch (const base::OSError& e) {
                logger().error(std::string("page server stops: ") + e.what());
                return;
            }
            if (fds[0].revents != 0) return;
            for (std::size_t i = 0; i < which.size(); ++i)
                if (fds[i + 2].revents != 0) step(which[i]);
            if (fds[1].revents & POLLIN) accept_waiting();
        }
    }

private:
    std::optional<std::chrono::milliseconds> wait_time(Clock::time_point now, bool accepting) const {
        std::optional<Clock::time_point> next;
        for (const Connection& c : conns_)
            if (!next || c.deadline < *next) next = c.deadline;
        if (!accepting && (!next || paused_until_ < *next)) next = paused_until_;
        if (!next) return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        return std::max(left, std::chrono::milliseconds(0));
    }

    void expire(Clock::time_point now) {
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (it->deadline <= now) {
                it = drop(it);
            } else {
                ++it;
            }
        }
    }

    std::list<Connection>::iterator drop(std::list<Connection>::iterator it) { return conns_.erase(it); }

    // Makes room for one more connection: the oldest one still waiting for its head goes
    // first, a peer that asks and does not read only when no such one is left.
    bool evict_one() {
        if (conns_.empty()) return false;
        auto victim = conns_.begin();
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (it->phase == Connection::Phase::Head) {
                victim = it;
                break;
            }
        }
        drop(victim);
        return true;
    }

    void accept_waiting() {
        // Everything waiting in the backlog is taken now: a flood left there would make a
        // real request's connection wait behind it, or be refused once the backlog is full.
        for (;;) {
            // accept4 itself, not the raising wrapper: a full descriptor table is a state to
            // wait out here, and an error object built for every refused connection would
            // cost what the wait saves.
            int c = ::accept4(state_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (evict_one()) continue;
                    paused_until_ = Clock::now() + BACKOFF;
                }
                return;
            }
            if (conns_.size() >= MAX_CONNECTIONS) evict_one();
            Connection conn;
            conn.fd.reset(c);
            conn.deadline = Clock::now() + IO_TIMEOUT;
            conns_.push_back(std::move(conn));
        }
    }

    void step(std::list<Connection>::iterator it) {
        switch (it->phase) {
            case Connection::Phase::Head: return read_head(it);
            case Connection::Phase::Answer: return write_answer(it);
            case Connection::Phase::Drain: return drain(it);
        }
    }

    void read_head(std::list<Connection>::iterator it) {
        // Looks without taking: the head is read (by the common request reader) only once
        // all of it is here, so reading it never waits on the peer.
        ssize_t n = ::recv(it->fd.get(), peek_, sizeof peek_, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            drop(it);
            return;
        }
        std::string_view seen(peek_, static_cast<std::size_t>(n));
        if (seen.find("\r\n\r\n") == std::string_view::npos && seen.size() < MAX_HEAD) {
            // The bytes stay queued, so the socket would poll readable again at once: it is
            // to wake the loop only when more than these have come (or the peer closes).
            set_low_water(it->fd.get(), static_cast<int>(seen.size()) + 1);
            return;
        }
        set_low_water(it->fd.get(), 1);  // the reader below waits for single bytes
        auto read = platform::http::read_request(it->fd.get(), {MAX_HEAD, 0, std::chrono::milliseconds(100)});
        Response response;
        bool head_only = false;
        switch (read.failure) {
            case platform::http::Failure::None:
                response = answer(*state_, *read.request, head_only);
                break;
            case platform::http::Failure::HeadTooLarge:
                response = error_response(431, "Request Header Fields Too Large");
                // The rest of the head is still coming; closing on it unread would reset
                // the connection and lose the answer.
                it->drain_after = true;
                break;
            case platform::http::Failure::Malformed:
                response = error_response(400, "Bad Request");
                break;
            case platform::http::Failure::BodyTooLarge:  // the web view sends no bodies
            case platform::http::Failure::Closed:
            case platform::http::Failure::TimedOut:
                drop(it);
                return;
        }
        it->out = response_bytes(response, head_only);
        if (response.file && !head_only) {
            it->file = std::move(response.file);
            it->file_left = response.file_size;
        }
        it->phase = Connection::Phase::Answer;
        it->deadline = Clock::now() + IO_TIMEOUT;
        write_answer(it);
    }

    void write_answer(std::list<Connection>::iterator it) {
        while (it->sent < it->out.size()) {
            // MSG_NOSIGNAL: a page that hangs up mid-answer costs only this request, where
            // SIGPIPE's default would end the program.
            ssize_t n = ::send(it->fd.get(), it->out.data() + it->sent, it->out.size() - it->sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                it->sent += static_cast<std::size_t>(n);
                it->deadline = Clock::now() + IO_TIMEOUT;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            drop(it);
            return;
        }
        while (it->file_left > 0) {
            // sendfile never raises SIGPIPE; a closed peer is EPIPE like any other error.
            ssize_t n = ::sendfile(it->fd.get(), it->file.get(), &it->file_offset,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(it->file_left, 1 << 20)));
            if (n > 0) {
                it->file_left -= static_cast<std::uint64_t>(n);
                it->deadline = Clock::now() + IO_TIMEOUT;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EPIPE) take_pending_sigpipe();
            drop(it);  // the peer left, or the file shrank under its announced length
            return;
        }
        ::shutdown(it->fd.get(), SHUT_WR);
        if (!it->drain_after) {
            drop(it);
            return;
        }
        it->phase = Connection::Phase::Drain;
        it->deadline = Clock::now() + DRAIN_TIME;
    }

    void drain(std::list<Connection>::iterator it) {
        char buf[16 * 1024];
        ssize_t n = ::recv(it->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        it->drained += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n <= 0 || it->drained >= MAX_DRAIN) drop(it);
    }

    std::shared_ptr<PageServer::State> state_;
    std::list<Connection> conns_;  // in the order they were accepted
    Clock::time_point paused_until_{};
    char peek_[MAX_HEAD];
};

// Any local process can connect, so neither a flood of connections, nor silent or
// dripping ones, nor a full descriptor table may keep a real request waiting, cost more
// than this one thread, or spend the CPU retrying.
void serve(std::shared_ptr<PageServer::State> state) {
    block_sigpipe();
    try {
        Loop(std::move(state)).run();
    } catch (const std::exception& e) {  // bad_alloc: the page stops loading, the program goes on
        logger().error(std::string("page server stopped: ") + e.what());
    }
}

std::shared_ptr<PageServer::State> listen_loopback() {
    auto state = std::make_shared<PageServer::State>();
    state->listener = platform::sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    platform::sys::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A deep backlog: connections made faster than the loop takes them wait there instead
    // of being refused.
    platform::sys::listen(state->listener.get(), SOMAXCONN);
    socklen_t len = sizeof addr;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        base::OSError::raise_errno_from("getsockname", errno);
    state->port = ntohs(addr.sin_port);
    state->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->stop) base::OSError::raise_errno_from("eventfd", errno);
    return state;
}

}  // namespace

PageServer::PageServer(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::thread(serve, state_).detach();
}

PageServer::~PageServer() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(state_->stop.get(), &one, sizeof one);
    (void)ignored;
}

std::unique_ptr<PageServer> PageServer::for_folder(const std::filesystem::path& root) {
    auto state = listen_loopback();
    char resolved[PATH_MAX];
    // A missing folder still gets a server: the window then shows its not-found answer.
    state->root = ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root.string();
    if (state->root->size() > 1 && state->root->back() == '/') state->root->pop_back();
    return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

std::unique_ptr<PageServer> PageServer::for_html(std::string html) {
    auto state = listen_loopback();
    state->html = std::move(html);
    return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

std::uint16_t PageServer::port() const { return state_->port; }

std::string PageServer::origin() const { return "http://127.0.0.1:" + base::numbers::integer(static_cast<std::uint64_t>(state_->port)); }

std::string PageServer::url_for(const std::string& relative_path) const {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = origin() + "/";
    for (unsigned char c : relative_path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 15];
        }
    }
    return url;
}

}  // namespace kit
