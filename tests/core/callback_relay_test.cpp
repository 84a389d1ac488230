// The callback relay and the forwarder against hostile neighbours on the same machine:
// idle connections, near-miss tokens, a proxy in the environment, a FIFO or device where
// the port file belongs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "core/internal/oauth_bridge.h"
#include "core/oauth_bridge.h"
#include "kit/kit.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "support/loopback.h"

namespace {

namespace ob = core::oauth_bridge;
namespace detail = core::oauth_bridge::detail;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A kit without windows whose window list, which every recognised dispatch asks for,
// runs the test's hook first: a dispatch can be held or made to fail.
class HookedKit : public kit::Kit {
public:
    std::shared_ptr<kit::Window> create_window(kit::WindowOptions) override {
        throw base::RuntimeError("no windows here");
    }
    std::vector<std::shared_ptr<kit::Window>> windows() override {
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex);
            hook = on_windows;
        }
        if (hook) hook();
        return {};
    }
    void start(bool, std::optional<std::string>, std::function<void()>) override {}
    void run_on_main(std::function<void()> task) override { task(); }
    void post_to_main(std::function<void()>) override {}
    void set_hook(std::function<void()> hook) {
        std::lock_guard guard(mutex);
        on_windows = std::move(hook);
    }

    std::mutex mutex;
    std::function<void()> on_windows;
};

// A connection to 127.0.0.1:port whose handshake may still be under way (a full listen
// queue finishes it later).
base::UniqueFd connect_nowait(int port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        return {};
    }
    return fd;
}

// A connection that is established within 10 s, as a blocking socket; nothing otherwise.
base::UniqueFd connect_to(int port) {
    base::UniqueFd fd = connect_nowait(port);
    if (!fd) return fd;
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, 10'000) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// All that comes back on `fd` before the peer closes or `timeout` passes.
std::string read_answer(int fd, std::chrono::milliseconds timeout) {
    std::string answer;
    const auto until = Clock::now() + timeout;
    char buffer[4096];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// A listener that accepts one connection, records what came and answers `answer`.
class Listener {
public:
    explicit Listener(std::string answer) {
        auto listener = test_support::listen_on_loopback();
        fd_ = std::move(listener.fd);
        port_ = listener.port;
        thread_ = std::thread([this, answer] {
            base::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) return;
            std::string got = read_answer(client.get(), std::chrono::milliseconds(300));
            ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            std::lock_guard guard(mutex_);
            received_ = got;
            accepted_ = true;
        });
    }
    ~Listener() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    bool accepted() {
        std::lock_guard guard(mutex_);
        return accepted_;
    }

private:
    base::UniqueFd fd_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
    bool accepted_ = false;
};

class CallbackRelay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test_support::TempDir();
        home_var_ = new test_support::ScopedEnv("HOME", home_->path().string());
        kit_ = std::make_shared<HookedKit>();  // kept alive: relay threads reach it to the end
        kit::set_current(kit_);
    }
    static void TearDownTestSuite() {
        kit_->set_hook(nullptr);
        delete home_var_;
        delete home_;
    }
    void SetUp() override {
        kit::set_current(kit_);
        kit_->set_hook(nullptr);
        for (detail::CallbackSlot* slot :
             {&detail::apple_slot(), &detail::reset_password_slot(), &detail::google_slot()}) {
            slot->event.clear();
            std::lock_guard guard(slot->lock);
            slot->url.reset();
        }
    }
    void TearDown() override { kit_->set_hook(nullptr); }

    static fs::path port_file() { return home_->path() / ".tavlin" / "apple_callback.port"; }

    struct Relay {
        int port;
        std::string token;
    };
    static Relay start_relay() {
        ob::start_callback_relay();
        const std::string text = base::files::read_all(port_file());
        return {std::stoi(text.substr(0, text.find('\n'))), text.substr(text.find('\n') + 1)};
    }

    static std::string request(const std::string& body, const std::optional<std::string>& token) {
        std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (token) head += "X-Relay-Token: " + *token + "\r\n";
        return head + "\r\n" + body;
    }

    static std::string post(const Relay& relay, const std::string& body, const std::optional<std::string>& token) {
        base::UniqueFd fd = connect_to(relay.port);
        if (!fd) return "<refused>";
        const std::string bytes = request(body, token);
        ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return read_answer(fd.get(), std::chrono::seconds(10));
    }

    static std::optional<std::string> slot_url(detail::CallbackSlot& slot) {
        std::lock_guard guard(slot.lock);
        return slot.url;
    }

    static test_support::TempDir* home_;
    static test_support::ScopedEnv* home_var_;
    static std::shared_ptr<HookedKit> kit_;
};

test_support::TempDir* CallbackRelay::home_ = nullptr;
test_support::ScopedEnv* CallbackRelay::home_var_ = nullptr;
std::shared_ptr<HookedKit> CallbackRelay::kit_;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Silent local connections used to hold the relay one after the other, for its whole
// read time-out each, and the forwarder gave up after its 2 s.
TEST_F(CallbackRelay, AForwardedCallbackGetsThroughWhileManyConnectionsStaySilent) {
    const Relay relay = start_relay();
    std::vector<base::UniqueFd> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(connect_nowait(relay.port));
        ASSERT_TRUE(idle.back()) << "connection " << i;
    }
    // One that sent half a head and one that promised a body it never sends.
    base::UniqueFd half = connect_to(relay.port);
    ::send(half.get(), "POST / HTTP/1.1\r\nX-Relay", 24, MSG_NOSIGNAL);
    base::UniqueFd no_body = connect_to(relay.port);
    const std::string promise = "POST / HTTP/1.1\r\nX-Relay-Token: " + relay.token + "\r\nContent-Length: 100\r\n\r\npel";
    ::send(no_body.get(), promise.data(), promise.size(), MSG_NOSIGNAL);

    const auto started = Clock::now();
    EXPECT_TRUE(ob::forward_callback_url("pelmo://app-open#access_token=t&state=busy"));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#access_token=t&state=busy");

    // Requests that complete are dispatched in the order they complete, one at a time.
    base::UniqueFd first = connect_to(relay.port);
    base::UniqueFd second = connect_to(relay.port);
    const std::string a = request("pelmo://app-open#state=first", relay.token);
    const std::string b = request("pelmo://app-open#state=second", relay.token);
    ::send(second.get(), b.data(), b.size() - 3, MSG_NOSIGNAL);
    ::send(first.get(), a.data(), a.size(), MSG_NOSIGNAL);
    EXPECT_EQ(status_line(read_answer(first.get(), std::chrono::seconds(5))), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=first");
    ::send(second.get(), b.data() + b.size() - 3, 3, MSG_NOSIGNAL);
    EXPECT_EQ(status_line(read_answer(second.get(), std::chrono::seconds(5))), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=second");
}

// Holds the relay's thread in the dispatch of one request, until released.
class HeldDispatch {
public:
    explicit HeldDispatch(HookedKit& kit) : kit_(kit) {
        kit_.set_hook([this] {
            if (first_.exchange(false)) {
                reached_.set_value();
                released_.wait();
            }
        });
    }
    bool wait_held() { return reached_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void release() {
        if (!let_go_.exchange(true)) release_.set_value();
    }
    ~HeldDispatch() {
        release();
        kit_.set_hook(nullptr);
    }

private:
    HookedKit& kit_;
    std::atomic<bool> first_{true};
    std::atomic<bool> let_go_{false};
    std::promise<void> reached_, release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// Complete callbacks that wait in the listen queue while the relay dispatches used to be
// accepted in one pass, and those past its bound closed unread.
TEST_F(CallbackRelay, EveryCompleteCallbackOfABurstIsDispatchedAndAnswered) {
    const Relay relay = start_relay();
    HeldDispatch hold(*kit_);
    base::UniqueFd holder = connect_to(relay.port);
    const std::string held = request("pelmo://app-open#state=held", relay.token);
    ::send(holder.get(), held.data(), held.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(hold.wait_held()) << "the relay never dispatched the first callback";
    std::vector<base::UniqueFd> burst;
    for (int i = 0; i < 40; ++i) {
        burst.push_back(connect_to(relay.port));
        ASSERT_TRUE(burst.back()) << "connection " << i;
        const std::string bytes = request("pelmo://app-open#state=" + std::to_string(i), relay.token);
        ::send(burst.back().get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    hold.release();
    int answered = 0;
    for (const base::UniqueFd& fd : burst)
        answered += status_line(read_answer(fd.get(), std::chrono::seconds(10))) == "HTTP/1.0 204 No Content";
    EXPECT_EQ(answered, 40) << "callbacks answered of 40 that waited whole";
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=39");
}

// Forwarders that are slow to finish their requests each keep a place: up to 32 of them
// are read side by side, and only past that does the one silent the longest give way. The
// relay also closes a connection silent for 3 s: the case holds only when it is played
// out well within that time (half of it), which a loaded machine may not do. Then it says
// inconclusive and plays it again.
TEST_F(CallbackRelay, ThirtyTwoUnfinishedRequestsKeepTheirPlaces) {
    const Relay relay = start_relay();
    constexpr auto RELAY_TIME_OUT = std::chrono::seconds(3);
    for (int attempt = 1;; ++attempt) {
        const auto started = Clock::now();
        std::vector<base::UniqueFd> open;
        std::vector<std::string> rests;
        for (int i = 0; i < 32; ++i) {
            open.push_back(connect_to(relay.port));
            ASSERT_TRUE(open.back()) << "connection " << i;
            const std::string bytes = request("pelmo://app-open#state=" + std::to_string(i), relay.token);
            ::send(open.back().get(), bytes.data(), bytes.size() - 1, MSG_NOSIGNAL);
            rests.push_back(bytes.substr(bytes.size() - 1));
        }
        // The 33rd takes the place of the connection silent the longest, the first, which
        // the relay closes. The others are completed only then: an answer sent before the
        // relay took the 33rd in would have freed a place for it.
        base::UniqueFd extra = connect_to(relay.port);
        const bool first_closed = test_support::ended_within(open[0].get(), RELAY_TIME_OUT / 2);
        std::vector<std::string> answers;
        for (int i = 1; i < 32; ++i) {
            ::send(open[i].get(), rests[i].data(), rests[i].size(), MSG_NOSIGNAL);
            answers.push_back(status_line(read_answer(open[i].get(), std::chrono::seconds(10))));
        }
        ::send(open[0].get(), rests[0].data(), rests[0].size(), MSG_NOSIGNAL);
        const std::string first_answer = read_answer(open[0].get(), std::chrono::seconds(5));
        const bool all_answered =
            std::all_of(answers.begin(), answers.end(), [](const std::string& a) { return a == "HTTP/1.0 204 No Content"; });
        if (Clock::now() - started >= RELAY_TIME_OUT / 2 && attempt < 3 && (!first_closed || !all_answered)) {
            std::cout << "inconclusive: the case took longer than half the relay's time-out for a silent connection\n";
            continue;
        }
        EXPECT_TRUE(first_closed) << "the 33rd connection took no place";
        for (int i = 1; i < 32; ++i) EXPECT_EQ(answers[i - 1], "HTTP/1.0 204 No Content") << "connection " << i;
        EXPECT_EQ(first_answer, "") << "the 33rd connection took no place";
        break;
    }
}

// Requests that become whole while the relay dispatches another are dispatched in the
// order their connections came, so the later callback is the one left in its slot.
TEST_F(CallbackRelay, RequestsThatCompleteTogetherAreDispatchedInTheOrderTheyCame) {
    const Relay relay = start_relay();
    base::UniqueFd first = connect_to(relay.port);
    base::UniqueFd second = connect_to(relay.port);
    const std::string a = request("pelmo://app-open#state=first", relay.token);
    const std::string b = request("pelmo://app-open#state=second", relay.token);
    ::send(first.get(), a.data(), a.size() - 1, MSG_NOSIGNAL);
    ::send(second.get(), b.data(), b.size() - 1, MSG_NOSIGNAL);
    HeldDispatch hold(*kit_);
    base::UniqueFd holder = connect_to(relay.port);  // accepted after the two above
    const std::string held = request("pelmo://app-open#state=held", relay.token);
    ::send(holder.get(), held.data(), held.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(hold.wait_held()) << "the relay never dispatched the holding callback";
    ::send(second.get(), b.data() + b.size() - 1, 1, MSG_NOSIGNAL);
    ::send(first.get(), a.data() + a.size() - 1, 1, MSG_NOSIGNAL);
    hold.release();
    EXPECT_EQ(status_line(read_answer(first.get(), std::chrono::seconds(10))), "HTTP/1.0 204 No Content");
    EXPECT_EQ(status_line(read_answer(second.get(), std::chrono::seconds(10))), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=second");
}

// A request that became whole while a long dispatch held the relay is answered after it,
// even when its deadline passed meanwhile: it came in time, the relay was late.
TEST_F(CallbackRelay, ARequestThatCameWholeDuringALongDispatchIsStillAnswered) {
    const Relay relay = start_relay();
    base::UniqueFd waiting = connect_to(relay.port);
    const std::string bytes = request("pelmo://app-open#state=waited", relay.token);
    ::send(waiting.get(), bytes.data(), bytes.size() - 1, MSG_NOSIGNAL);
    HeldDispatch hold(*kit_);
    base::UniqueFd holder = connect_to(relay.port);  // accepted after the one above
    const std::string held = request("pelmo://app-open#state=held", relay.token);
    ::send(holder.get(), held.data(), held.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(hold.wait_held()) << "the relay never dispatched the holding callback";
    ::send(waiting.get(), bytes.data() + bytes.size() - 1, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the relay's 3 s
    hold.release();
    EXPECT_EQ(status_line(read_answer(waiting.get(), std::chrono::seconds(10))), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=waited");
}

TEST_F(CallbackRelay, OnlyTheWholeTokenOpensTheRelay) {
    const Relay relay = start_relay();
    const std::string url = "signinwithapple://cb?code=c&state=s";
    for (const std::string& token : {std::string(), relay.token.substr(0, 1), relay.token.substr(0, 63),
                                     " " + relay.token.substr(1)}) {
        EXPECT_EQ(status_line(post(relay, url, token)), "HTTP/1.0 403 Forbidden") << "'" << token << "'";
    }
    EXPECT_FALSE(detail::apple_slot().event.is_set());
    EXPECT_EQ(status_line(post(relay, url, relay.token)), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::apple_slot()), url);
}

// The 204 tells the forwarder the callback is in its slot: it comes only once the dispatch
// returned. A dispatch that fails is answered too, with an error: a connection closed
// unanswered is one the forwarder sends again, taking it for one never read.
TEST_F(CallbackRelay, AnswersOnlyAfterTheDispatchAndAnErrorWhenItFails) {
    const Relay relay = start_relay();
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    kit_->set_hook([&] {
        if (first.exchange(false)) {
            reached.set_value();
            released.wait();
        }
    });
    base::UniqueFd fd = connect_to(relay.port);
    const std::string bytes = request("pelmo://app-open#state=held", relay.token);
    ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the dispatch never reached the focus step";
    EXPECT_EQ(read_answer(fd.get(), std::chrono::milliseconds(300)), "") << "answered while the dispatch ran";
    release.set_value();
    EXPECT_EQ(status_line(read_answer(fd.get(), std::chrono::seconds(5))), "HTTP/1.0 204 No Content");

    kit_->set_hook([] { throw base::RuntimeError("focus failed"); });
    EXPECT_EQ(status_line(post(relay, "pelmo://app-open#state=fails", relay.token)), "HTTP/1.0 500 Internal Server Error");
    kit_->set_hook(nullptr);
    EXPECT_EQ(status_line(post(relay, "pelmo://app-open#state=after", relay.token)), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=after");
}

TEST_F(CallbackRelay, EachInvalidSequenceInTheBodyBecomesOneReplacementCharacter) {
    const Relay relay = start_relay();
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"a\xE2\x82" "b", "a" + fffd + "b"},                      // a sequence cut short: one
        {"a\xF0\x9F\x98" "b", "a" + fffd + "b"},                  // cut short after three bytes: one
        {"a\xFF\xFE" "b", "a" + fffd + fffd + "b"},               // bytes that never start one: one each
        {"a\xF0\x80\x80" "b", "a" + fffd + fffd + fffd + "b"},    // overlong: the lead, then each stray byte
        {"a\xED\xA0\x80" "b", "a" + fffd + fffd + fffd + "b"},    // a surrogate
        {"a\xC3\xA9\xE2\x82\xAC" "b", "a\xC3\xA9\xE2\x82\xAC" "b"},  // valid text stays
    };
    for (const auto& [sent, stored] : cases) {
        EXPECT_EQ(status_line(post(relay, "pelmo://app-open#state=" + sent, relay.token)), "HTTP/1.0 204 No Content");
        EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=" + stored);
    }
}

TEST_F(CallbackRelay, TheForwarderGoesStraightToTheRelayAndCountsOnly2xx) {
    const Relay relay = start_relay();
    Listener proxy("HTTP/1.0 204 No Content\r\n\r\n");
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    test_support::ScopedEnv http_proxy("http_proxy", proxy_url);
    test_support::ScopedEnv all_proxy("ALL_PROXY", proxy_url);
    test_support::ScopedEnv no_proxy("no_proxy", std::nullopt);
    EXPECT_TRUE(ob::forward_callback_url("pelmo://app-open#state=direct"));
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=direct");
    EXPECT_FALSE(proxy.accepted());

    for (const std::string& answer : std::vector<std::string>{"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/\r\n\r\n",
                                     "HTTP/1.0 304 Not Modified\r\n\r\n", "HTTP/1.0 100 Continue\r\n\r\n"}) {
        Listener listener(answer);
        base::files::write_replace(port_file(), std::to_string(listener.port()) + "\n" + relay.token, 0600);
        EXPECT_FALSE(ob::forward_callback_url("pelmo://app-open#state=x", 1.0)) << answer;
    }
    Listener accepting("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    base::files::write_replace(port_file(), std::to_string(accepting.port()), 0600);
    EXPECT_TRUE(ob::forward_callback_url("pelmo://app-open#state=x"));
}

// Only a small regular file is read: anything else at the path could block the launch
// that forwards, whose time-out covers only the network.
TEST_F(CallbackRelay, TheForwarderReadsOnlyASmallRegularPortFile) {
    const Relay relay = start_relay();
    const std::string content = std::to_string(relay.port) + "\n" + relay.token;
    const fs::path path = port_file();
    const fs::path elsewhere = home_->path() / "real.port";
    base::files::write_replace(elsewhere, content, 0600);

    struct Case {
        const char* what;
        std::function<bool()> plant;  // false: not possible here
        bool needs_root = false;      // refused to a normal user
    };
    const Case cases[] = {
        {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a character device that never ends",
         [&] { return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }, true},
        // The relay writes the file itself; a link in its place is someone else's.
        {"a link to a good port file", [&] { return ::symlink(elsewhere.c_str(), path.c_str()) == 0; }},
        {"a link to an endless device", [&] { return ::symlink("/dev/zero", path.c_str()) == 0; }},
        {"a huge file", [&] {
             base::files::write_replace(path, content + std::string(1 << 20, ' '), 0600);
             return true;
         }},
    };
    std::string not_planted;
    for (const Case& c : cases) {
        fs::remove(path);
        if (!c.plant()) {
            if (c.needs_root && errno == EPERM) {
                not_planted += std::string(not_planted.empty() ? "" : ", ") + c.what;
                continue;
            }
            ADD_FAILURE() << "could not plant " << c.what << ": " << std::strerror(errno);
            continue;
        }
        // A forwarder stuck on the file would block this test's end too; it is left behind.
        auto task = std::make_shared<std::packaged_task<bool()>>([] { return ob::forward_callback_url("pelmo://x", 2.0); });
        std::future<bool> result = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << c.what << ": the forwarder still reads the port file after 10 s";
        EXPECT_FALSE(result.get()) << c.what;
    }
    fs::remove(path);
    base::files::write_replace(path, content, 0600);
    EXPECT_TRUE(ob::forward_callback_url("pelmo://app-open#state=regular"));
    if (!not_planted.empty())
        GTEST_SKIP() << "needs root to make a device node (mknod refused): " << not_planted
                     << " not tried; the other cases ran";
}

TEST_F(CallbackRelay, TheResetWaitEmptiesTheSlotItTookTheLinkFrom) {
    const std::string link = "pelmo://app-open?oid=1&resetPassCode=2";
    ob::deliver(ob::Callback::ResetPassword, link, link);
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(base::Json(0))),
              R"({"ok": true, "params": {"oid": "1", "resetPassCode": "2"}})");
    EXPECT_EQ(slot_url(detail::reset_password_slot()), std::nullopt);
    EXPECT_FALSE(detail::reset_password_slot().event.is_set());
}

}  // namespace
