// The one loopback server loop, spoken to over real loopback sockets by peers that drip,
// stay silent, never read or take their answer and keep talking.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/loopback_server.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::http::LoopbackServer;
using platform::http::Reply;
using platform::http::Request;
using platform::http::ServerOptions;
using test_support::ended_within;

base::UniqueFd connect_to(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

void send_text(int fd, const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

Reply text_reply(const std::string& body) {
    return {platform::http::response_text("HTTP/1.0", 200, "OK",
                                          {{"Content-Length", std::to_string(body.size())}}, body),
            {}, 0};
}

ServerOptions short_options() {
    ServerOptions options;
    options.limits = {.max_head = 1024, .max_body = 4096, .timeout = 1s};
    options.max_open = 16;
    return options;
}

// A deadline fixed when the head (or the body) begins is what frees a place from a peer
// that sends a byte now and then: one moved on every byte would never come.
TEST(LoopbackServer, TheHeadAndTheBodyEachHaveADeadlineThatDrippingNeverMoves) {
    LoopbackServer server(short_options(), [](Request&) { return std::optional<Reply>(text_reply("late")); });
    server.start();
    struct Case {
        const char* what;
        std::string start;  // sent at once; then a byte every 100 ms
    } cases[] = {
        {"head", "POST / HTTP/1.1\r\nX-Drip: "},
        {"body", "POST / HTTP/1.1\r\nContent-Length: 4000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        base::UniqueFd fd = connect_to(server.port());
        send_text(fd.get(), c.start);
        const auto started = Clock::now();
        bool cut_off = false;
        // Ten times the deadline: a loaded machine is late, a moving deadline never comes.
        while (!cut_off && Clock::now() - started < 10s) {
            cut_off = ::send(fd.get(), "a", 1, MSG_NOSIGNAL) != 1 || ended_within(fd.get(), 100ms);
        }
        EXPECT_TRUE(cut_off) << "a " << c.what << " dripped a byte every 100 ms still held its place after 10 s";
    }
}

// The body's deadline starts when the head is whole: a body that comes after the head's
// deadline but within its own is read.
TEST(LoopbackServer, TheBodyHasAWholeDeadlineOfItsOwn) {
    ServerOptions options = short_options();
    options.limits.timeout = 3s;
    LoopbackServer server(options, [](Request& request) { return std::optional<Reply>(text_reply(request.body)); });
    server.start();
    base::UniqueFd fd = connect_to(server.port());
    send_text(fd.get(), "POST / HTTP/1.1\r\n");
    std::this_thread::sleep_for(1500ms);
    send_text(fd.get(), "Content-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(2000ms);  // past the head's deadline, 1 s within the body's
    send_text(fd.get(), "body");
    std::string got;
    ASSERT_TRUE(ended_within(fd.get(), 20s, &got));
    EXPECT_TRUE(got.ends_with("\r\n\r\nbody")) << got;
}

// The answer ends with the server's end of the stream while the server still reads: a peer
// that reads until the end gets it at once, and what it still sends resets nothing.
TEST(LoopbackServer, TheAnswerEndsInAHalfCloseAndThePeersLeftoversAreRead) {
    ServerOptions options = short_options();
    options.drain_time = 60s;
    LoopbackServer server(options, [](Request&) { return std::optional<Reply>(text_reply("answer")); });
    server.start();
    base::UniqueFd fd = connect_to(server.port());
    send_text(fd.get(), "GET / HTTP/1.1\r\n\r\n");
    std::string got;
    ASSERT_TRUE(ended_within(fd.get(), 20s, &got)) << "no end of stream after the answer: " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nanswer")) << got;
    for (int i = 0; i < 5; ++i) send_text(fd.get(), std::string(1000, 'x'));
    std::this_thread::sleep_for(200ms);
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << "the server reset the connection while it should read what came after";
}

// A place is made by closing the connection silent the longest among those still waiting
// for their request; a peer that asked and does not read its answer comes after them.
TEST(LoopbackServer, TheConnectionSilentTheLongestGivesItsPlace) {
    ServerOptions options = short_options();
    options.max_open = 4;
    options.limits.timeout = 30s;
    options.stall = 30s;
    const std::string big(8 * 1024 * 1024, 'b');
    LoopbackServer server(options, [&](Request& request) {
        return std::optional<Reply>(text_reply(request.target == "/big" ? big : "small"));
    });
    server.start();
    std::vector<base::UniqueFd> held;
    held.push_back(connect_to(server.port()));
    send_text(held[0].get(), "GET /big HTTP/1.1\r\n\r\n");  // never reads
    char first[16];
    ASSERT_EQ(::recv(held[0].get(), first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
    for (int i = 1; i < 4; ++i) {
        held.push_back(connect_to(server.port()));
        std::this_thread::sleep_for(20ms);  // so that each has been silent for less than the one before
    }
    base::UniqueFd real = connect_to(server.port());
    send_text(real.get(), "GET / HTTP/1.1\r\n\r\n");
    std::string answer;
    ASSERT_TRUE(ended_within(real.get(), 20s, &answer));
    EXPECT_TRUE(answer.ends_with("small")) << answer;
    EXPECT_TRUE(ended_within(held[1].get(), 10s)) << "the connection silent the longest is still open";
    for (int i : {2, 3}) EXPECT_FALSE(ended_within(held[i].get(), 100ms)) << "connection " << i << " was closed";
    // Closed, it would end short of its answer: the server had only part of it queued.
    std::string rest;
    ASSERT_TRUE(ended_within(held[0].get(), 20s, &rest));
    EXPECT_EQ(sizeof first + rest.size(), text_reply(big).bytes.size()) << "the answer nobody read was cut short";
}

// ---- Connections made first that send later ----
//
// A server whose answers the test scripts by target, run on the server's own thread: a
// script can hold the loop in its dispatch until the test lets go, or connect new peers
// from inside the loop, so they wait whole in the listen queue when the loop next accepts.
// Everything is told by what the server did (whom it answered, in which order), never by
// the clock.
class Scripted {
public:
    using Script = std::function<std::optional<Reply>()>;

    explicit Scripted(std::size_t max_open) : shared_(std::make_shared<Shared>()) {
        ServerOptions options = short_options();
        options.max_open = max_open;
        options.limits.timeout = 60s;  // no peer here misses a deadline
        options.stall = 60s;
        server_ = std::make_unique<LoopbackServer>(options, [shared = shared_](Request& request) {
            Script script;
            {
                std::lock_guard lock(shared->mutex);
                shared->order.push_back(request.target);
                if (auto it = shared->scripts.find(request.target); it != shared->scripts.end()) script = it->second;
            }
            return script ? script() : std::optional<Reply>(text_reply("ok"));
        });
        server_->start();
    }
    ~Scripted() { release(); }  // a failed test must not leave the loop held

    std::uint16_t port() const { return server_->port(); }
    void on(const std::string& target, Script script) {
        std::lock_guard lock(shared_->mutex);
        shared_->scripts[target] = std::move(script);
    }
    // "/hold": the loop waits in this dispatch until release().
    void hold_on(const std::string& target, std::function<void()> then = nullptr) {
        // Not owning: a script lives in `shared` and runs only while the server holds it.
        on(target, [shared = shared_.get(), then] {
            shared->reached.set_value();
            shared->released.wait();
            if (then) then();
            return std::optional<Reply>(text_reply("ok"));
        });
    }
    bool held() { return shared_->reached_future.wait_for(20s) == std::future_status::ready; }
    void release() {
        if (!shared_->let_go.exchange(true)) shared_->release.set_value();
    }
    // A peer connected by the loop itself (from a script), kept open until the test ends.
    int keep(base::UniqueFd fd) {
        std::lock_guard lock(shared_->mutex);
        shared_->kept.push_back(std::move(fd));
        return shared_->kept.back().get();
    }
    std::vector<std::string> order() {
        std::lock_guard lock(shared_->mutex);
        return shared_->order;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> order;
        std::map<std::string, Script> scripts;
        std::vector<base::UniqueFd> kept;
        std::promise<void> reached, release;
        std::future<void> reached_future = reached.get_future();
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> let_go{false};
    };
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<LoopbackServer> server_;
};

base::UniqueFd ask(std::uint16_t port, const std::string& target) {
    base::UniqueFd fd = connect_to(port);
    send_text(fd.get(), "GET " + target + " HTTP/1.1\r\n\r\n");
    return fd;
}

bool answered(int fd) {
    std::string got;
    return ended_within(fd, 20s, &got) && got.ends_with("\r\n\r\nok");
}

// Peers that connected while the loop was free and sent their whole requests while a
// dispatch held it are read before any of them is closed to make room for the peers that
// connected meanwhile: closed unread, they would lose requests that came in time.
TEST(LoopbackServer, ARequestThatCameWhileTheLoopWasHeldIsReadBeforeItsConnectionMakesRoom) {
    Scripted server(4);
    std::vector<base::UniqueFd> early;
    for (int i = 0; i < 3; ++i) early.push_back(connect_to(server.port()));
    // Queued whole by the loop itself, so that the hold begins as the loop accepts it,
    // with every early peer accepted and silent.
    server.on("/chain", [&] {
        server.keep(ask(server.port(), "/hold"));
        return std::optional<Reply>(text_reply("ok"));
    });
    server.hold_on("/hold");
    base::UniqueFd chain = ask(server.port(), "/chain");
    ASSERT_TRUE(server.held()) << "the loop never dispatched the holding request";
    for (std::size_t i = 0; i < early.size(); ++i) send_text(early[i].get(), "GET /early HTTP/1.1\r\n\r\n");
    std::vector<base::UniqueFd> late;
    for (int i = 0; i < 4; ++i) late.push_back(connect_to(server.port()));
    server.release();
    for (std::size_t i = 0; i < early.size(); ++i) EXPECT_TRUE(answered(early[i].get())) << "early peer " << i;
}

// Peers that connect and leave before the loop takes them (a churning flood) take no
// place: what they sent, their end included, is read as they are accepted, so a silent
// peer accepted before them keeps its place and is answered once it asks.
TEST(LoopbackServer, PeersThatLeftBeforeTheirAcceptTakeNoPlace) {
    Scripted server(6);
    std::vector<base::UniqueFd> early;
    for (int i = 0; i < 3; ++i) early.push_back(connect_to(server.port()));
    int probe = -1;
    server.on("/churn", [&] {
        for (int i = 0; i < 16; ++i) connect_to(server.port());  // closed at once
        probe = server.keep(ask(server.port(), "/probe"));
        return std::optional<Reply>(text_reply("ok"));
    });
    base::UniqueFd churn = ask(server.port(), "/churn");
    ASSERT_TRUE(answered(churn.get()));
    // Answered after every churning peer was accepted: they came before it.
    ASSERT_TRUE(answered(probe)) << "the probe behind the churning peers was not answered";
    for (std::size_t i = 0; i < early.size(); ++i) {
        send_text(early[i].get(), "GET /early HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(answered(early[i].get())) << "early peer " << i << " lost its place";
    }
}

// A flood that refills the listen queue as fast as the loop takes from it must not keep
// a peer already held from its turn: here each dispatch of the flood connects the next
// peer from inside the loop, so the queue is never empty until the flood's end.
TEST(LoopbackServer, AHeldPeerGetsItsTurnWhileAFloodRefillsTheListenQueue) {
    constexpr int FLOOD = 64;
    Scripted server(4);
    base::UniqueFd early = connect_to(server.port());
    std::atomic<int> refills{0};
    const auto refill = [&] {
        if (refills < FLOOD) {
            ++refills;
            server.keep(ask(server.port(), "/flood"));
        }
    };
    server.on("/chain", [&] {
        server.keep(ask(server.port(), "/hold"));
        return std::optional<Reply>(text_reply("ok"));
    });
    server.hold_on("/hold", refill);
    server.on("/flood", [&] {
        refill();
        return std::optional<Reply>();  // closed unanswered: takes no place
    });
    base::UniqueFd chain = ask(server.port(), "/chain");
    ASSERT_TRUE(server.held()) << "the loop never dispatched the holding request";
    send_text(early.get(), "GET /early HTTP/1.1\r\n\r\n");
    server.release();
    ASSERT_TRUE(answered(early.get()));
    const std::vector<std::string> order = server.order();
    const auto early_at = std::find(order.begin(), order.end(), "/early");
    ASSERT_NE(early_at, order.end());
    const auto flood_before = std::count(order.begin(), early_at, "/flood");
    EXPECT_LE(flood_before, 4) << "the held peer waited for more than one round of accepts of the flood";
    // The flood ends before the test's objects go away.
    const auto until = Clock::now() + 20s;
    while (server.order().size() < static_cast<std::size_t>(FLOOD) + 3 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
}

}  // namespace
