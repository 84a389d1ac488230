// The one loopback server loop, spoken to over real loopback sockets by peers that drip,
// stay silent, never read or take their answer and keep talking.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
