#include "platform/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <list>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/sys.h"

namespace platform::http {

struct LoopbackServer::State {
    ServerOptions options;
    OnRequest on_request;
    OnFailure on_failure;
    base::UniqueFd listener;
    base::UniqueFd stop;  // eventfd: readable once the owner is gone
    std::uint16_t port = 0;
    bool started = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// A full descriptor table is waited out this long rather than retried at once.
constexpr auto BACKOFF = std::chrono::milliseconds(100);
constexpr std::size_t READ_CHUNK = 16 * 1024;

// sendfile has no MSG_NOSIGNAL: a peer that hung up raises SIGPIPE, whose default action
// ends the program. The server's thread keeps it blocked, and takes the one a write left
// pending.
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

struct Connection {
    enum class Phase { Request, Answer, Drain };

    Connection(base::UniqueFd socket, const Limits& limits, Clock::time_point now)
        : fd(std::move(socket)), reader(limits), deadline(now + limits.timeout), heard(now) {}

    base::UniqueFd fd;
    Phase phase = Phase::Request;
    RequestReader reader;
    // Request: the whole head's, then the whole body's, each fixed when its part begins.
    // Answer: the next stall's. Drain: fixed when the answer ends.
    Clock::time_point deadline;
    Clock::time_point heard;  // accepted, or the last bytes came or went
    std::string out;
    std::size_t sent = 0;
    base::UniqueFd file;
    off_t file_offset = 0;
    std::uint64_t file_left = 0;
    std::size_t drained = 0;
};

using Connections = std::list<Connection>;  // in the order they were accepted

class Loop {
public:
    explicit Loop(LoopbackServer::State& state) : state_(state), options_(state.options) {}

    // Returns when the owner is gone; throws what poll raises.
    void run() {
        std::vector<pollfd> fds;
        std::vector<Connections::iterator> which;
        for (;;) {
            auto now = Clock::now();
            expire(now);
            fds.clear();
            which.clear();
            fds.push_back({state_.stop.get(), POLLIN, 0});
            const bool accepting = now >= paused_until_;
            fds.push_back({state_.listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                fds.push_back({it->fd.get(), static_cast<short>(it->phase == Connection::Phase::Answer ? POLLOUT : POLLIN), 0});
                which.push_back(it);
            }
            sys::poll(fds.data(), fds.size(), wait_time(now, accepting));
            if (fds[0].revents != 0) return;
            // Connections already held first, in the order they came: their requests
            // completed before any that the backlog still holds.
            for (std::size_t i = 0; i < which.size(); ++i)
                if (fds[i + 2].revents != 0 && !step(*which[i])) conns_.erase(which[i]);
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
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds(0));
    }

    void expire(Clock::time_point now) {
        for (auto it = conns_.begin(); it != conns_.end();) {
            // A request that came whole while the loop was busy elsewhere (a long answer
            // of another) came in time: it is answered, not closed unread.
            if (it->deadline > now ||
                (it->phase == Connection::Phase::Request && read_request(*it) && it->phase != Connection::Phase::Request)) {
                ++it;
            } else {
                it = conns_.erase(it);
            }
        }
    }

    void accept_waiting() {
        // At most a full set of places per round: a flood that refills the backlog as fast
        // as it is taken must not keep the connections already held from their turn.
        for (std::size_t taken = 0; taken < std::max<std::size_t>(options_.max_open, 1); ++taken) {
            // accept4 itself, not the raising wrapper: a full descriptor table is a state to
            // wait out here, and an error object built for every refused connection would
            // cost what the wait saves.
            int fd = ::accept4(state_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (evict_one(conns_.end())) continue;
                    paused_until_ = Clock::now() + BACKOFF;
                }
                return;
            }
            conns_.emplace_back(base::UniqueFd(fd), options_.limits, Clock::now());
            // What the peer sent before it was accepted is read now: a whole request is
            // answered before any place is taken from another connection.
            if (!read_request(conns_.back())) {
                conns_.pop_back();
                continue;
            }
            // The newcomer keeps its place: a real client's request often follows its
            // connection by a moment, and a flood must not close it before it comes.
            const auto newcomer = std::prev(conns_.end());
            while (conns_.size() > options_.max_open && evict_one(newcomer)) {
            }
        }
    }

    // Closes the connection silent the longest, a waiting request before a sent answer,
    // never `spared`. One whose whole request came since the loop last looked is answered
    // instead, and another chosen. False when there is none to close.
    bool evict_one(Connections::iterator spared) {
        for (;;) {
            auto victim = conns_.end();
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                if (it == spared) continue;
                if (victim == conns_.end()) {
                    victim = it;
                    continue;
                }
                const bool it_waits = it->phase == Connection::Phase::Request;
                const bool victim_waits = victim->phase == Connection::Phase::Request;
                if (it_waits != victim_waits ? it_waits : it->heard < victim->heard) victim = it;
            }
            if (victim == conns_.end()) return false;
            if (victim->phase == Connection::Phase::Request) {
                if (!read_request(*victim)) {
                    conns_.erase(victim);
                    return true;
                }
                if (victim->phase != Connection::Phase::Request) continue;
            }
            conns_.erase(victim);
            return true;
        }
    }

    // False when the connection is done with.
    bool step(Connection& c) {
        switch (c.phase) {
            case Connection::Phase::Request: return read_request(c);
            case Connection::Phase::Answer: return write_answer(c);
            case Connection::Phase::Drain: return drain(c);
        }
        return false;
    }

    // Reads all the peer has sent so far; answers once the request is whole or has failed.
    bool read_request(Connection& c) {
        using State = RequestReader::State;
        while (c.phase == Connection::Phase::Request) {
            ssize_t n = ::recv(c.fd.get(), buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;  // the peer left (or reset) before its request was whole
            const auto now = Clock::now();
            c.heard = now;
            const State before = c.reader.state();
            const State after = c.reader.feed(std::string_view(buffer_, static_cast<std::size_t>(n)));
            if (before == State::Head && after == State::Body) c.deadline = now + options_.limits.timeout;
            if (after == State::Done) {
                Request request = c.reader.take();
                return answer(c, [&] { return state_.on_request(request); });
            }
            if (after == State::Failed) {
                if (!state_.on_failure) return false;
                return answer(c, [&] { return state_.on_failure(c.reader.failure()); });
            }
        }
        return true;
    }

    template <typename Make>
    bool answer(Connection& c, Make make) {
        std::optional<Reply> reply;
        try {
            reply = make();
        } catch (const std::exception&) {
            return false;  // this request goes unanswered; the server goes on
        }
        if (!reply) return false;
        c.phase = Connection::Phase::Answer;
        c.out = std::move(reply->bytes);
        if (reply->file) {
            c.file = std::move(reply->file);
            c.file_left = reply->file_size;
        }
        c.deadline = Clock::now() + options_.stall;
        return write_answer(c);
    }

    bool write_answer(Connection& c) {
        while (c.sent < c.out.size()) {
            // MSG_NOSIGNAL: a peer that hangs up mid-answer costs only this request, where
            // SIGPIPE's default would end the program.
            ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                c.heard = Clock::now();
                c.deadline = c.heard + options_.stall;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        while (c.file_left > 0) {
            ssize_t n = ::sendfile(c.fd.get(), c.file.get(), &c.file_offset,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(c.file_left, 1 << 20)));
            if (n > 0) {
                c.file_left -= static_cast<std::uint64_t>(n);
                c.heard = Clock::now();
                c.deadline = c.heard + options_.stall;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EPIPE) take_pending_sigpipe();
            return false;  // the peer left, or the file shrank under its announced length
        }
        // The answer ends here for a peer that reads until the end of the stream, while
        // what it still sends is read below.
        ::shutdown(c.fd.get(), SHUT_WR);
        c.phase = Connection::Phase::Drain;
        c.deadline = Clock::now() + options_.drain_time;
        return true;
    }

    bool drain(Connection& c) {
        ssize_t n = ::recv(c.fd.get(), buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) return false;
        c.drained += static_cast<std::size_t>(n);
        return c.drained < options_.max_drain;
    }

    LoopbackServer::State& state_;
    const ServerOptions& options_;
    Connections conns_;
    Clock::time_point paused_until_{};
    char buffer_[READ_CHUNK];
};

void serve(std::shared_ptr<LoopbackServer::State> state) {
    block_sigpipe();
    try {
        Loop(*state).run();
    } catch (const std::exception& e) {
        // A failed poll or no memory: this server stops, the program goes on.
        if (state->options.on_stop) state->options.on_stop(e.what());
    }
}

}  // namespace

LoopbackServer::LoopbackServer(ServerOptions options, OnRequest on_request, OnFailure on_failure)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->on_request = std::move(on_request);
    state_->on_failure = std::move(on_failure);
    state_->listener = sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    sys::bind(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A deep backlog: connections made faster than the loop takes them wait there instead
    // of being refused.
    sys::listen(state_->listener.get(), SOMAXCONN);
    socklen_t length = sizeof address;
    if (::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        base::OSError::raise_errno_from("getsockname", errno);
    state_->port = ntohs(address.sin_port);
    state_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->stop) base::OSError::raise_errno_from("eventfd", errno);
}

LoopbackServer::~LoopbackServer() {
    if (for_life_) return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(state_->stop.get(), &one, sizeof one);
    (void)ignored;
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

void LoopbackServer::start() {
    if (state_->started) return;
    state_->started = true;
    std::thread(serve, state_).detach();
}

void LoopbackServer::start_for_life() {
    for_life_ = true;
    start();
}

}  // namespace platform::http
