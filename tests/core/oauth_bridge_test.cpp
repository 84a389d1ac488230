#include "core/logsafe.h"
#include "core/oauth_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "core/internal/oauth_bridge.h"
#include "kit/kit.h"
#include "support/selected_os.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "support/loopback.h"
#include "support/rerun.h"

namespace {

namespace ob = core::oauth_bridge;
namespace detail = core::oauth_bridge::detail;
namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

// ---- A window kit that records what the dispatcher asks of the main window ----

class FakeWindow : public kit::Window {
public:
    std::string title() const override { return "main"; }
    bool visible() const override { return true; }
    bool closed() const override { return false; }
    void show() override { calls.push_back("show"); }
    void restore() override {
        calls.push_back("restore");
        if (fail_restore) throw base::RuntimeError("window is gone");
    }
    void destroy() override {}
    Json evaluate_js(std::string_view) override { return nullptr; }
    std::string get_current_url() override { return {}; }
    void on_loaded(Handler) override {}
    void on_closed(Handler) override {}

    std::vector<std::string> calls;
    bool fail_restore = false;
};

class FakeKit : public kit::Kit {
public:
    std::shared_ptr<kit::Window> create_window(kit::WindowOptions) override {
        throw base::RuntimeError("no windows here");
    }
    std::vector<std::shared_ptr<kit::Window>> windows() override {
        if (fail_windows) throw base::RuntimeError("the window list is gone");
        std::lock_guard guard(mutex);
        return open;
    }
    void start(bool, std::optional<std::string>, std::function<void()>) override {}
    void run_on_main(std::function<void()> task) override { task(); }
    void post_to_main(std::function<void()> task) override {
        std::lock_guard guard(mutex);
        posted.push_back(std::move(task));
    }
    // Runs what was posted, as the main thread's loop would.
    void run_posted() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard guard(mutex);
            tasks.swap(posted);
        }
        for (auto& task : tasks) task();
    }
    void set_windows(std::vector<std::shared_ptr<kit::Window>> windows) {
        std::lock_guard guard(mutex);
        open = std::move(windows);
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<kit::Window>> open;
    std::deque<std::function<void()>> posted;
    std::atomic<bool> fail_windows{false};
};

// ---- Loopback helpers ----

std::string read_file(const fs::path& path) { return base::files::try_read_all(path).value_or(""); }

// Sends raw bytes to 127.0.0.1:port and returns all that comes back before the peer
// closes (or the time-out passes).
std::string talk(int port, const std::string& request, double timeout = 10.0) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "<refused>";
    if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    char buffer[4096];
    while (Clock::now() < until) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A listener that takes `count` requests one after the other, keeps each (head and the
// body its Content-Length announces) and answers `answer`, or stays silent until the
// client gives up.
class OneShotListener {
public:
    explicit OneShotListener(std::optional<std::string> answer, int count = 1)
        : OneShotListener(std::vector<std::optional<std::string>>(static_cast<std::size_t>(count), answer)) {}
    // One connection after the other, each answered with the next of `answers`: RESET
    // resets the connection unread, as a server closing it to make room does.
    explicit OneShotListener(std::vector<std::optional<std::string>> answers) {
        auto listener = test_support::listen_on_loopback(64);
        fd_ = std::move(listener.fd);
        port_ = listener.port;
        thread_ = std::thread([this, answers] {
            for (const auto& answer : answers) requests_.push_back(serve_one(answer));
            served_.set_value();
        });
    }
    static inline const std::string RESET = "<reset>";
    ~OneShotListener() {
        // A test that failed before its requests came must not hang here in accept().
        stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // What came, once every expected request was served; a client that never came (or
    // never finished) fails the test at the deadline instead of holding it for ever.
    std::vector<std::string> requests() {
        if (served_future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the listener's requests did not all come within 60 s";
            stop();
        }
        thread_.join();
        return requests_;
    }
    std::string request() { return requests().at(0); }

private:
    // Ends a wait in accept() or on the client being served.
    void stop() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        std::lock_guard lock(client_mutex_);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }

    std::string serve_one(const std::optional<std::string>& answer) {
        base::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        if (!client) return request;
        {
            std::lock_guard lock(client_mutex_);
            client_ = client.get();
        }
        struct Forget {
            OneShotListener& self;
            ~Forget() {
                std::lock_guard lock(self.client_mutex_);
                self.client_ = -1;
            }
        } forget{*this};
        if (answer == RESET) {
            const linger abort_on_close{1, 0};
            ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            return request;
        }
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
            const std::size_t head_end = request.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            const std::string head = base::ascii_lower(request.substr(0, head_end));
            const std::size_t length_at = head.find("content-length: ");
            wanted = head_end + 4 + (length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16)));
        }
        if (answer) {
            ::send(client.get(), answer->data(), answer->size(), MSG_NOSIGNAL);
        } else {
            while (::recv(client.get(), buffer, sizeof buffer, 0) > 0) {
            }
        }
        return request;
    }

    base::UniqueFd fd_;
    int port_ = 0;
    std::mutex client_mutex_;
    int client_ = -1;  // the connection being served, -1 between them
    std::promise<void> served_;
    std::future<void> served_future_ = served_.get_future();
    std::thread thread_;
    std::vector<std::string> requests_;
};

// ---- Fixture: a private home, the fake kit, a recording browser launcher ----

FakeKit* fake_kit = nullptr;

class OauthBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new test_support::TempDir();
        home_var_ = new test_support::ScopedEnv("HOME", home_->path().string());
        fs::create_directories(home_->path() / "bin");
        fs::create_directories(home_->path() / ".tavlin");
        const fs::path launcher = home_->path() / "bin" / "xdg-open";
        std::ofstream(launcher) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"$HOME/launched\"\n";
        fs::permissions(launcher, fs::perms::owner_all);
        path_var_ = new test_support::ScopedEnv("PATH", (home_->path() / "bin").string() + ":" + ::getenv("PATH"));
        auto kit = std::make_shared<FakeKit>();
        fake_kit = kit.get();
        kit::set_current(kit);  // kept for the whole run: relay threads may still reach it
    }

    static void TearDownTestSuite() {
        delete path_var_;
        delete home_var_;
        delete home_;
    }

    void SetUp() override {
        for (detail::CallbackSlot* slot : {&detail::apple_slot(), &detail::reset_password_slot(),
                                             &detail::google_slot()}) {
            slot->event.clear();
            std::lock_guard guard(slot->lock);
            slot->url.reset();
        }
        fake_kit->set_windows({});
        fake_kit->run_posted();
        log_offset_ = read_file(log_path()).size();
        fs::remove(launched_path());
    }

    static fs::path home() { return home_->path(); }
    static fs::path log_path() { return home() / ".tavlin" / "startup.log"; }
    static fs::path launched_path() { return home() / "launched"; }
    static fs::path port_file() { return home() / ".tavlin" / "apple_callback.port"; }

    // The log entries written since the test began, without their time stamps.
    std::vector<std::string> new_log_lines() const {
        const std::string text = read_file(log_path()).substr(log_offset_);
        std::vector<std::string> lines;
        static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  (.*)$)");
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            lines.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "(no stamp) " + line);
        }
        return lines;
    }

    // What the fake launcher received, once `count` launches have landed. The launcher runs
    // on a thread of its own after the call returns, so every test waits for each launch
    // it starts: none can land in a later test's record.
    std::string wait_for_launches(std::size_t count) const {
        const auto until = Clock::now() + std::chrono::seconds(60);
        std::string text;
        while (Clock::now() < until) {
            text = read_file(launched_path());
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "waited 60 s for " << count << " browser launch(es); the launcher recorded: " << text;
        return text;
    }

    static std::optional<std::string> slot_url(detail::CallbackSlot& slot) {
        std::lock_guard guard(slot.lock);
        return slot.url;
    }

    struct Relay {
        int port;
        std::string token;
    };
    // Starts a relay in this home and reads back what it published.
    static Relay start_relay() {
        ob::start_callback_relay();
        const std::string text = read_file(port_file());
        return {std::stoi(text.substr(0, text.find('\n'))), text.substr(text.find('\n') + 1)};
    }

    static std::string post(const Relay& relay, const std::string& body, std::optional<std::string> token) {
        std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n";
        if (token) request += "X-Relay-Token: " + *token + "\r\n";
        return talk(relay.port, request + "\r\n" + body);
    }

    static test_support::TempDir* home_;
    static test_support::ScopedEnv* home_var_;
    static test_support::ScopedEnv* path_var_;
    std::size_t log_offset_ = 0;
};

test_support::TempDir* OauthBridge::home_ = nullptr;
test_support::ScopedEnv* OauthBridge::home_var_ = nullptr;
test_support::ScopedEnv* OauthBridge::path_var_ = nullptr;

// ---- Parameters and percent-decoding ----

TEST_F(OauthBridge, ExtractRedirectParams) {
    struct Case {
        const char* url;
        const char* params;  // JSON text of the expected map
    };
    const Case cases[] = {
        {"pelmo://app-open?code=1&state=2", R"({"code": "1", "state": "2"})"},
        // A repeated name keeps its first place and takes the last value.
        {"pelmo://app-open#access_token=a&state=s&access_token=b", R"({"access_token": "b", "state": "s"})"},
        {"pelmo://app-open?code=&state=x", R"({"state": "x"})"},          // empty value: absent
        {"pelmo://app-open?State=x", "{}"},                                // names are case-sensitive
        {"pelmo://app-open/code=1", "{}"},                                 // only after ?, & or #
        {"pelmo://app-open?code=a?state=b", R"({"code": "a?state=b"})"},   // "?" belongs to the value
        {"pelmo://app-open?state=q#state=f", R"({"state": "f"})"},         // query and fragment alike
        {"x&oid=1&resetPassCode=a+b%2B&username=u%40x", R"({"oid": "1", "resetPassCode": "a+b%2B", "username": "u%40x"})"},
        {"signinwithapple://cb?code=c&id_token=i&state=s&error=e&unknown=1",
         R"({"code": "c", "id_token": "i", "state": "s", "error": "e"})"},
        {"", "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::json::dump(ob::extract_redirect_params(c.url, std::nullopt)), c.params) << c.url;
    }

    const std::vector<std::string> app_open{"app-open"};
    for (const char* url : {"pelmo://app-open?code=1", "pelmo://x.app-open?code=1", "pelmo://APP-OPEN?code=1",
                            "pelmo://user@app-open:80/p?code=1"}) {
        EXPECT_EQ(base::json::dump(ob::extract_redirect_params(url, app_open)), R"({"code": "1"})") << url;
    }
    EXPECT_TRUE(ob::extract_redirect_params("pelmo://xapp-open?code=1", app_open).is_null());
    EXPECT_TRUE(ob::extract_redirect_params("pelmo:app-open?code=1", app_open).is_null());
    EXPECT_TRUE(ob::extract_redirect_params("pelmo://app-open?code=1", std::vector<std::string>{}).is_null());
}

TEST_F(OauthBridge, NormalizePercentEncoding) {
    struct Case {
        const char* in;
        int passes;
        const char* out;
    };
    const Case cases[] = {
        {"%253D", 3, "="},
        {"%25252541", 3, "%41"},  // a fourth level survives
        {"a+b%20c", 3, "a+b c"},
        {"%zz%2g", 3, "%zz%2g"},
        {"%41", 0, "%41"},
        {"%2541", 1, "%41"},
        {"%E2%82a", 3, "\xEF\xBF\xBD" "a"},
        {"%F0%80%80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"pelmo%3A%2F%2Fapp-open%3Foid%3D1%26resetPassCode%3D%252B9", 3, "pelmo://app-open?oid=1&resetPassCode=+9"},
    };
    for (const Case& c : cases) EXPECT_EQ(ob::normalize_percent_encoding(c.in, c.passes), c.out) << c.in;
}

// ---- Dispatch, slots and the log ----

TEST_F(OauthBridge, CallbackUrlsInLogLinesAreDecodedOnlyWhereASecretHides) {
    const std::pair<const char*, const char*> cases[] = {
        {"pelmo://app-open%3Foid%3D1%26resetPassCode%3D%252B9", "pelmo://app-open?oid=***&resetPassCode=***"},
        {"x?resetPassCode%253Dabc", "x?resetPassCode=***"},
        // A plain secret is masked where it stands; a decoded "&" inside a masked value is
        // no reason to show the URL differently.
        {"signinwithapple://cb?code=abc%26x&state=s", "signinwithapple://cb?code=***&state=s"},
        {"https://accounts.example/auth?redirect_uri=pelmo%3A%2F%2Fapp-open&state=s%20t",
         "https://accounts.example/auth?redirect_uri=pelmo%3A%2F%2Fapp-open&state=s%20t"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(core::logsafe::redact_url(url), shown) << url;
}

TEST_F(OauthBridge, DispatchRoutesEachCallbackToItsSlot) {
    struct Case {
        const char* url;
        detail::CallbackSlot* slot;  // nothing: dropped
        const char* stored;
        const char* log_line;
    };
    const Case cases[] = {
        {"signinwithapple://cb?code=c1%41&state=s1", &detail::apple_slot(), "signinwithapple://cb?code=c1%41&state=s1",
         "[oauth_bridge] delivered callback: 'signinwithapple://cb?code=***&state=s1'"},
        {"pelmo://app-open#access_token=t&state=s", &detail::google_slot(), "pelmo://app-open#access_token=t&state=s",
         "[oauth_bridge] delivered Google callback: 'pelmo://app-open#access_token=***&state=s'"},
        {"pelmo://app-open#error=access_denied&state=s", &detail::google_slot(),
         "pelmo://app-open#error=access_denied&state=s",
         "[oauth_bridge] delivered Google callback: 'pelmo://app-open#error=access_denied&state=s'"},
        {"pelmo://app-opened#state=s", &detail::google_slot(), "pelmo://app-opened#state=s",
         "[oauth_bridge] delivered Google callback: 'pelmo://app-opened#state=s'"},
        // Fully encoded: recognised only once decoded; "%2B" gives "+".
        {"pelmo%3A%2F%2Fapp-open%3Foid%3D1%26resetPassCode%3D%252B9", &detail::reset_password_slot(),
         "pelmo://app-open?oid=1&resetPassCode=+9",
         "[oauth_bridge] delivered reset-password callback: 'pelmo://app-open?oid=***&resetPassCode=***'"},
        {"pelmo://settings?oid=5", nullptr, nullptr,
         "[oauth_bridge] unrecognized custom-scheme callback, ignoring: 'pelmo://settings?oid=***'"},
        {"PELMO://app-open#state=s", nullptr, nullptr,
         "[oauth_bridge] unrecognized custom-scheme callback, ignoring: 'PELMO://app-open#state=s'"},
        // Secrets that arrive percent-encoded are masked too, in the decoded form.
        {"pelmo://other%3Foid%3D5%26resetPassCode%3D77", nullptr, nullptr,
         "[oauth_bridge] unrecognized custom-scheme callback, ignoring: 'pelmo://other?oid=***&resetPassCode=***'"},
        {"", nullptr, nullptr, "[oauth_bridge] unrecognized custom-scheme callback, ignoring: ''"},
    };
    auto window = std::make_shared<FakeWindow>();
    fake_kit->set_windows({window});
    for (const Case& c : cases) {
        SetUp();
        fake_kit->set_windows({window});
        window->calls.clear();
        detail::dispatch_callback_url(c.url);
        for (detail::CallbackSlot* slot : {&detail::apple_slot(), &detail::reset_password_slot(),
                                             &detail::google_slot()}) {
            if (slot == c.slot) {
                EXPECT_TRUE(slot->event.is_set()) << c.url;
                EXPECT_EQ(slot_url(*slot), c.stored) << c.url;
            } else {
                EXPECT_FALSE(slot->event.is_set()) << c.url;
                EXPECT_EQ(slot_url(*slot), std::nullopt) << c.url;
            }
        }
        EXPECT_EQ(new_log_lines(), std::vector<std::string>{c.log_line}) << c.url;
        // A recognised callback brings the main window forward; its steps run on the main
        // thread, never on the delivering one.
        EXPECT_TRUE(window->calls.empty());
        fake_kit->run_posted();
        const std::vector<std::string> focused{"restore", "show"};
        EXPECT_EQ(window->calls, c.slot ? focused : std::vector<std::string>{}) << c.url;
    }
}

TEST_F(OauthBridge, LastDeliveryWinsAndBothAreLogged) {
    ob::deliver(ob::Callback::Google, "pelmo://app-open#state=first", "pelmo://app-open#state=first");
    ob::deliver(ob::Callback::Google, "pelmo://app-open#state=second", "pelmo://app-open#state=second");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=second");
    EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                   "[oauth_bridge] delivered Google callback: 'pelmo://app-open#state=first'",
                                   "[oauth_bridge] delivered Google callback: 'pelmo://app-open#state=second'"}));
}

TEST_F(OauthBridge, FocusSurvivesAFailingRestoreAndNeedsAWindow) {
    detail::focus_main_window();
    fake_kit->run_posted();
    EXPECT_TRUE(new_log_lines().empty());

    auto main_window = std::make_shared<FakeWindow>();
    auto second = std::make_shared<FakeWindow>();
    main_window->fail_restore = true;
    fake_kit->set_windows({main_window, second});
    detail::focus_main_window();
    fake_kit->run_posted();
    EXPECT_EQ(main_window->calls, (std::vector<std::string>{"restore", "show"}));
    EXPECT_TRUE(second->calls.empty());
    EXPECT_EQ(new_log_lines(), std::vector<std::string>{
                                   "[oauth_bridge] window focus step restore failed: RuntimeError('window is gone')"});
}

TEST_F(OauthBridge, LogLinesAndFrontendLines) {
    detail::log("first\nsecond");
    ob::log_diag(Json("screen changed, code=abc"));
    EXPECT_TRUE(ob::log_diag(Json{{"step", 2}}).is_null());
    EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                   "[oauth_bridge] first",
                                   "(no stamp) second",
                                   "[oauth_bridge] [frontend] screen changed, code=***",
                                   R"([oauth_bridge] [frontend] {"step": 2})",
                               }));

    // A home that is a file: no folder, no log, no error.
    test_support::TempDir dir;
    const fs::path not_a_folder = dir.path() / "file";
    std::ofstream(not_a_folder) << "x";
    test_support::ScopedEnv home("HOME", not_a_folder.string());
    EXPECT_NO_THROW(detail::log("lost"));
    EXPECT_THROW(detail::callback_port_file(), base::OSError);
}

TEST_F(OauthBridge, PortFileLocationCreatesOnlyTheFolder) {
    test_support::TempDir dir;
    test_support::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(detail::callback_port_file(), dir.path() / ".tavlin" / "apple_callback.port");
    EXPECT_TRUE(fs::is_directory(dir.path() / ".tavlin"));
    EXPECT_FALSE(fs::exists(dir.path() / ".tavlin" / "apple_callback.port"));
}

// ---- Waits ----

TEST_F(OauthBridge, SignInOpensTheBrowserAndReturnsTheCallbacksParams) {
    const std::string url = "https://accounts.example/o/oauth2/auth?client_id=x&redirect_uri=pelmo%3A%2F%2Fapp-open&it's";
    Json result;
    std::thread waiter([&] { result = ob::open_google_signin(Json(url), Json(10)); });
    EXPECT_EQ(wait_for_launches(1), "1|" + url + "\n");
    detail::dispatch_callback_url("pelmo://app-open#access_token=tok&token_type=Bearer&state=st");
    waiter.join();
    EXPECT_EQ(base::json::dump(result), R"({"ok": true, "params": {"access_token": "tok", "state": "st"}})");
    const auto lines = new_log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[oauth_bridge] opening system browser for \"" + url + "\"");

    // The URL stays after a success, but the next sign-in empties the slot first and
    // waits for a callback of its own.
    EXPECT_TRUE(detail::google_slot().event.is_set());
    EXPECT_EQ(base::json::dump(ob::open_google_signin(Json(url), Json(0))), R"({"ok": false, "error": "timed out"})");
    wait_for_launches(2);
}

TEST_F(OauthBridge, SignInResults) {
    struct Case {
        const char* callback;
        const char* result;
    };
    const Case cases[] = {
        {"signinwithapple://cb?code=c&id_token=i&state=s",
         R"({"ok": true, "params": {"code": "c", "id_token": "i", "state": "s"}})"},
        {"signinwithapple://cb?state=s&error=access_denied", R"({"ok": false, "error": "access_denied"})"},
        {"signinwithapple://cb?nothing=1", R"({"ok": false, "error": "no params in callback"})"},
    };
    for (const Case& c : cases) {
        SetUp();
        Json result;
        std::thread waiter([&] { result = ob::open_apple_signin(Json("https://appleid.example/auth"), Json(10)); });
        wait_for_launches(1);
        detail::dispatch_callback_url(c.callback);
        waiter.join();
        EXPECT_EQ(base::json::dump(result), c.result) << c.callback;
    }
}

TEST_F(OauthBridge, SignInTimesOutAndNeverReturnsALateCallback) {
    const Json url("https://appleid.example/auth");
    EXPECT_EQ(base::json::dump(ob::open_apple_signin(url, Json(0.25))), R"({"ok": false, "error": "timed out"})");
    ob::deliver(ob::Callback::Apple, "signinwithapple://cb?code=late", "signinwithapple://cb?code=late");
    EXPECT_EQ(base::json::dump(ob::open_apple_signin(url, Json(0))), R"({"ok": false, "error": "timed out"})");
    EXPECT_EQ(base::json::dump(ob::open_google_signin(Json("https://g.example/"), Json(0.0))),
              R"({"ok": false, "error": "timed out"})");
    const auto lines = new_log_lines();
    const std::vector<std::string> timeouts = {lines.at(1), lines.at(4), lines.at(6)};
    EXPECT_EQ(timeouts, (std::vector<std::string>{
                            "[oauth_bridge] timed out after 0.25s waiting for the signinwithapple:// callback",
                            "[oauth_bridge] timed out after 0s waiting for the signinwithapple:// callback",
                            "[oauth_bridge] timed out after 0.0s waiting for the pelmo://app-open (Google) callback",
                        }));
    wait_for_launches(3);
}

TEST_F(OauthBridge, OnlyHttpsUrlsReachTheBrowser) {
    for (const char* url : {"file:///etc/passwd", "--help", "http://example.com/", "pelmo://app-open", "https://"}) {
        detail::google_slot().event.set();
        EXPECT_THROW(ob::open_google_signin(Json(url), Json(0)), base::ValueError) << url;
        EXPECT_EQ(new_log_lines().back(), "[oauth_bridge] opening system browser for " + base::quoted(url));
        // The slot was emptied first, as for any launcher failure.
        EXPECT_FALSE(detail::google_slot().event.is_set());
    }
    EXPECT_THROW(ob::open_google_signin(Json(5), Json(0)), base::TypeError);
    EXPECT_THROW(ob::open_google_signin(Json("https://g.example/"), Json("5")), base::TypeError);
    // The launcher of the URL that was let through runs, and it is the only launch: a
    // refused URL let through would have started earlier and landed first.
    EXPECT_EQ(wait_for_launches(1), "1|https://g.example/\n");
}

// Only the head of a page's URL is masked and shown, however long the page made it.
TEST_F(OauthBridge, ALongUrlFromThePageIsCutBeforeItIsMasked) {
    const std::size_t keep = core::logsafe::MAX_EMBEDDED_BYTES;
    const std::string url = "http://g.example/?state=1&code=" + std::string(3 * keep, 'x');
    EXPECT_THROW(ob::open_google_signin(Json(url), Json(0)), base::ValueError);
    EXPECT_EQ(new_log_lines(), std::vector<std::string>{"[oauth_bridge] opening system browser for 'http://g.example/"
                                                        "?state=1&code=*** [cut: " +
                                                        std::to_string(url.size() - keep) + " more bytes not kept]'"});
}

TEST_F(OauthBridge, ResetLinkIsFoundOnceWithoutALogLineForTimeOuts) {
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(0))), R"({"ok": false, "error": "timed out"})");
    EXPECT_TRUE(new_log_lines().empty());

    const std::string link = "pelmo://app-open?oid=o1&resetPassCode=r+1&username=u@x";
    ob::deliver(ob::Callback::ResetPassword, link, link);
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(0))),
              R"({"ok": true, "params": {"oid": "o1", "resetPassCode": "r+1", "username": "u@x"}})");
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(0))), R"({"ok": false, "error": "timed out"})");

    ob::deliver(ob::Callback::ResetPassword, "pelmo://app-open?oid=&resetPassCode=", "pelmo://app-open?oid=&resetPassCode=");
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(600))),
              R"({"ok": false, "error": "no params in callback"})");
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(0))), R"({"ok": false, "error": "timed out"})");
    EXPECT_EQ(new_log_lines().size(), 2u);  // the two deliveries
}

// A link that arrives while a wait takes the previous one is kept for the next wait.
TEST_F(OauthBridge, ResetLinkArrivingDuringATakeIsKept) {
    ob::deliver(ob::Callback::ResetPassword, "pelmo://app-open?oid=first", "pelmo://app-open?oid=first");
    std::thread late;
    detail::set_reset_take_hook_for_tests([&] {
        late = std::thread([] {
            ob::deliver(ob::Callback::ResetPassword, "pelmo://app-open?oid=second", "pelmo://app-open?oid=second");
        });
        // Time for the delivery to go as far as it can before the wait clears the event.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const Json first = ob::wait_for_reset_password_callback(Json(0));
    detail::set_reset_take_hook_for_tests(nullptr);
    late.join();
    EXPECT_EQ(base::json::dump(first), R"({"ok": true, "params": {"oid": "first"}})");
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(0))),
              R"({"ok": true, "params": {"oid": "second"}})");
}

// ---- Relay ----

TEST_F(OauthBridge, RelayPublishesPortAndTokenAndAStartReplacesThem) {
    const Relay first = start_relay();
    const std::string text = read_file(port_file());
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{1,5}\n[0-9a-f]{64}"))) << text;
    struct stat st {};
    ASSERT_EQ(::stat(port_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(new_log_lines(), std::vector<std::string>{"[oauth_bridge] callback relay listening on 127.0.0.1:" +
                                                        std::to_string(first.port)});

    const Relay second = start_relay();
    EXPECT_NE(second.port, first.port);
    EXPECT_NE(second.token, first.token);
    EXPECT_EQ(status_line(post(second, "pelmo://x", first.token)), "HTTP/1.0 403 Forbidden");
}

TEST_F(OauthBridge, RelayAnswers) {
    const Relay relay = start_relay();
    const std::string apple = "signinwithapple://cb?code=c&state=s";

    // Without the token, or with another one: refused and nothing dispatched.
    EXPECT_EQ(status_line(post(relay, apple, std::nullopt)), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(status_line(post(relay, apple, std::string(64, '0'))), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(status_line(post(relay, apple, relay.token + "0")), "HTTP/1.0 403 Forbidden");
    EXPECT_FALSE(detail::apple_slot().event.is_set());

    EXPECT_EQ(status_line(talk(relay.port, "GET / HTTP/1.1\r\nX-Relay-Token: " + relay.token + "\r\n\r\n")),
              "HTTP/1.0 501 Not Implemented");

    const std::string answer = post(relay, apple, relay.token);
    EXPECT_EQ(answer, "HTTP/1.0 204 No Content\r\n\r\n");
    EXPECT_EQ(slot_url(detail::apple_slot()), apple);

    // No Content-Length: an empty text, dropped as unrecognised, still 204.
    EXPECT_EQ(status_line(talk(relay.port, "POST /any HTTP/1.0\r\nx-relay-token: " + relay.token + "\r\n\r\n")),
              "HTTP/1.0 204 No Content");
    // Bytes that are not UTF-8 arrive as U+FFFD.
    EXPECT_EQ(status_line(post(relay, "pelmo://app-open#state=a\xff" "b", relay.token)), "HTTP/1.0 204 No Content");
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=a\xEF\xBF\xBD" "b");

    const auto lines = new_log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[oauth_bridge] unrecognized custom-scheme callback, ignoring: ''"),
              lines.end());
}

// The relay serves one request at a time, so a client that breaks the limits or stays
// silent is cut off without an answer, and the next request is served.
TEST_F(OauthBridge, RelaySurvivesHostileClients) {
    const Relay relay = start_relay();
    const std::string token_line = "X-Relay-Token: " + relay.token + "\r\n";
    const std::string hostile[] = {
        "POST / HTTP/1.1\r\n" + token_line + "Content-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\n" + token_line + "Content-Length: -5\r\n\r\n",
        "POST / HTTP/1.1\r\n" + token_line + "Content-Length: 1048577\r\n\r\n",
        "POST / HTTP/1.1\r\n" + token_line + "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
    };
    for (const std::string& request : hostile) {
        EXPECT_EQ(talk(relay.port, request), "") << request.substr(0, 60);
    }
    EXPECT_EQ(status_line(post(relay, "pelmo://app-open#state=after", relay.token)), "HTTP/1.0 204 No Content");

    // A silent connection, and one that promises more body than it sends, each hold the
    // relay only until their time runs out.
    const auto started = Clock::now();
    std::thread silent([&] { EXPECT_EQ(talk(relay.port, ""), ""); });
    std::thread short_body([&] {
        EXPECT_EQ(talk(relay.port, "POST / HTTP/1.1\r\n" + token_line + "Content-Length: 100\r\n\r\npelmo://"), "");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status_line(post(relay, "pelmo://app-open#state=later", relay.token)), "HTTP/1.0 204 No Content");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(9));
    silent.join();
    short_body.join();
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#state=later");
}

// ---- Forwarder ----

TEST_F(OauthBridge, ForwarderDeliversToTheRelay) {
    start_relay();
    EXPECT_TRUE(ob::forward_callback_url("pelmo://app-open#access_token=t&state=s"));
    EXPECT_EQ(slot_url(detail::google_slot()), "pelmo://app-open#access_token=t&state=s");

    // A file with another token: refused.
    const std::string text = read_file(port_file());
    base::files::write_replace(port_file(), text.substr(0, text.find('\n') + 1) + std::string(64, 'a'), 0600);
    EXPECT_FALSE(ob::forward_callback_url("pelmo://app-open#state=x"));
}

TEST_F(OauthBridge, ForwarderSendsAPortOnlyFileWithoutToken) {
    OneShotListener listener("HTTP/1.0 204 No Content\r\n\r\n");
    base::files::write_replace(port_file(), " " + std::to_string(listener.port()) + "\n", 0600);
    EXPECT_TRUE(ob::forward_callback_url("signinwithapple://cb?code=1"));
    const std::string request = base::ascii_lower(listener.request());
    EXPECT_TRUE(request.starts_with("post / http/1.1\r\n")) << request;
    EXPECT_NE(request.find("content-length: 27\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("x-relay-token"), std::string::npos) << request;
}

// A forwarding launch ends as usual whatever came of it, so a callback it could not hand
// over is lost: the log says so, and why. One whose answer did not come in time may have
// arrived all the same, and the log says that instead.
TEST_F(OauthBridge, AForwarderThatCouldNotDeliverSaysSoInTheLog) {
    const std::string lost = "[oauth_bridge] could not forward the callback to the running instance: ";
    const std::string unconfirmed =
        "[oauth_bridge] could not confirm that the running instance got the callback (it may or may not have it): ";
    std::string said = lost;
    const auto expect_one_line = [&](const std::string& why, const std::string& what) {
        const std::vector<std::string> lines = new_log_lines();
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_TRUE(lines[0].starts_with(said)) << what << ": " << lines[0];
        EXPECT_NE(lines[0].find(why), std::string::npos) << what << ": " << lines[0];
        EXPECT_EQ(lines[0].find("pelmo://"), std::string::npos) << "the callback itself is not repeated";
        log_offset_ = read_file(log_path()).size();
    };
    fs::remove(port_file());
    EXPECT_FALSE(ob::forward_callback_url("pelmo://x"));
    expect_one_line("no usable port file", "no port file");
    for (const std::string& content : {"abc\n" + std::string(64, 'a'), std::string("0"), std::string("70000"),
                                      std::string("")}) {
        base::files::write_replace(port_file(), content, 0600);
        EXPECT_FALSE(ob::forward_callback_url("pelmo://x")) << content;
        expect_one_line("no usable port file", "port file '" + content + "'");
    }
    int closed_port = 0;
    {
        OneShotListener listener(std::string("HTTP/1.0 204 No Content\r\n\r\n"));
        closed_port = listener.port();
        talk(closed_port, "x\r\n\r\n");
    }
    base::files::write_replace(port_file(), std::to_string(closed_port), 0600);
    EXPECT_FALSE(ob::forward_callback_url("pelmo://x"));
    expect_one_line("nothing listens at 127.0.0.1:" + std::to_string(closed_port), "a stale port file");

    OneShotListener error_status(std::string("HTTP/1.0 501 Not Implemented\r\n\r\n"));
    base::files::write_replace(port_file(), std::to_string(error_status.port()), 0600);
    EXPECT_FALSE(ob::forward_callback_url("pelmo://x"));
    expect_one_line("status 501", "an error status");

    OneShotListener silent(std::nullopt);
    base::files::write_replace(port_file(), std::to_string(silent.port()), 0600);
    const auto started = Clock::now();
    EXPECT_FALSE(ob::forward_callback_url("pelmo://x", 0.3));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    said = unconfirmed;
    expect_one_line("no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 0.3 s", "a silent listener");
    said = lost;

    // A relay that closes every connection unanswered: the forwarder tries fresh ones
    // within its budget, then gives up.
    OneShotListener closing(std::vector<std::optional<std::string>>(16, std::string()));
    base::files::write_replace(port_file(), std::to_string(closing.port()), 0600);
    EXPECT_FALSE(ob::forward_callback_url("pelmo://x", 0.5));
    expect_one_line("connections without an answer", "a relay that never answers");
}

// The relay makes room under a flood of local connections by closing the one silent the
// longest: a forwarder accepted just before its request went out loses its connection
// that way, unanswered. It tries again on a fresh one, and the callback gets through.
TEST_F(OauthBridge, AForwarderWhoseConnectionWasClosedUnansweredTriesAFreshOne) {
    OneShotListener relay({OneShotListener::RESET, std::string(), std::string("HTTP/1.0 204 No Content\r\n\r\n")});
    base::files::write_replace(port_file(), std::to_string(relay.port()) + "\n" + std::string(64, 'a'), 0600);
    ASSERT_TRUE(ob::forward_callback_url("pelmo://app-open#state=again"));
    const std::vector<std::string> requests = relay.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].ends_with("\r\n\r\npelmo://app-open#state=again")) << i << ": " << requests[i];
        EXPECT_NE(base::ascii_lower(requests[i]).find("x-relay-token: " + std::string(64, 'a')), std::string::npos)
            << i << ": " << requests[i];
    }
    EXPECT_TRUE(new_log_lines().empty()) << "a callback that got through is no failure";
}

// A relay answers every request it has read, so that a connection closed unanswered
// means one that was never read: a dispatch that failed is answered 500, and the
// forwarder, which tries again only after a connection closed unanswered, sends the
// callback once and says the instance may or may not have it.
TEST_F(OauthBridge, ARelayWhoseDispatchFailsAnswersAnErrorAndTheCallbackGoesOnce) {
    const Relay relay = start_relay();
    fake_kit->fail_windows = true;  // the dispatch's focus step throws, after the delivery
    const std::string answer = post(relay, "pelmo://app-open#state=first", relay.token);
    EXPECT_EQ(status_line(answer), "HTTP/1.0 500 Internal Server Error");
    log_offset_ = read_file(log_path()).size();
    EXPECT_FALSE(ob::forward_callback_url("pelmo://app-open#state=once"));
    fake_kit->fail_windows = false;
    const std::vector<std::string> lines = new_log_lines();
    ASSERT_EQ(lines.size(), 2u) << "one delivery, then the forwarder's line";
    EXPECT_EQ(lines[0], "[oauth_bridge] delivered Google callback: 'pelmo://app-open#state=once'");
    EXPECT_EQ(lines[1],
              "[oauth_bridge] could not confirm that the running instance got the callback (it may or may not have "
              "it): the relay answered with status 500");
}

// What each try of a forward meets, scripted: the rules of when it tries again.
struct ScriptedTries {
    std::vector<platform::https::LoopbackAnswer> answers;  // the last one repeats
    std::chrono::milliseconds each{0};                     // how long each try takes
    int tries = 0;
    platform::https::LoopbackAnswer operator()(const platform::https::LoopbackPost&) {
        std::this_thread::sleep_for(each);
        return answers[std::min<std::size_t>(static_cast<std::size_t>(tries++), answers.size() - 1)];
    }
};

TEST_F(OauthBridge, AForwarderTriesAgainAfterARefusedConnectionWithinItsTime) {
    using Outcome = platform::https::LoopbackAnswer::Outcome;
    base::files::write_replace(port_file(), "4000\n" + std::string(64, 'a'), 0600);
    // Refused twice (a relay between its port file and its listening, or a connection
    // reset before the client saw it made), then taken.
    ScriptedTries refused{{{Outcome::Refused, 0, "refused"}, {Outcome::Refused, 0, "refused"}, {Outcome::Answered, 204, {}}}};
    EXPECT_TRUE(detail::forward_callback_url_through(std::ref(refused), "pelmo://app-open#state=s", 2.0));
    EXPECT_EQ(refused.tries, 3);

    // Tries that each take 100 ms end once the time-out has passed, long before the most
    // tries a forward makes (16 of 2 s each would hold a launch for half a minute).
    for (const Outcome outcome : {Outcome::Refused, Outcome::Unanswered}) {
        ScriptedTries slow{{{outcome, 0, "no"}}, std::chrono::milliseconds(100)};
        EXPECT_FALSE(detail::forward_callback_url_through(std::ref(slow), "pelmo://app-open#state=s", 0.35));
        EXPECT_GE(slow.tries, 1);
        EXPECT_LE(slow.tries, 5) << "tries went on after the time-out";
    }
    // With time to spare, at most 16 tries.
    ScriptedTries closing{{{Outcome::Unanswered, 0, "closed"}}};
    EXPECT_FALSE(detail::forward_callback_url_through(std::ref(closing), "pelmo://app-open#state=s", 60.0));
    EXPECT_EQ(closing.tries, 16);
}

// The second process of CallbacksFromAnotherProcess (this test binary run again), which
// forwards a callback to the first one's relay. Disabled, so it runs only when asked for.
TEST(OauthBridgeSecondLaunch, DISABLED_Forward) {
    const char* url = ::getenv("TAVLIN_TEST_FORWARD_URL");
    ASSERT_NE(url, nullptr);
    ::_exit(ob::forward_callback_url(url) ? 0 : 3);
}

// Sign-in and the reset link complete when a second launch forwards their callbacks.
TEST_F(OauthBridge, CallbacksFromAnotherProcess) {
    start_relay();
    const auto second_launch = [](const std::string& url) {
        const auto run = base::process::run(
            test_support::rerun_argv(
                {"--gtest_also_run_disabled_tests", "--gtest_filter=OauthBridgeSecondLaunch.DISABLED_Forward"},
                {{"TAVLIN_TEST_FORWARD_URL", url}}),
            {.timeout_seconds = 30.0, .capture_output = true, .cwd = std::nullopt});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    };

    Json result;
    std::thread waiter([&] { result = ob::open_google_signin(Json("https://accounts.example/auth"), Json(30)); });
    wait_for_launches(1);
    second_launch("pelmo://app-open#access_token=ya29&state=s1");
    waiter.join();
    EXPECT_EQ(base::json::dump(result), R"({"ok": true, "params": {"access_token": "ya29", "state": "s1"}})");

    second_launch("pelmo://app-open%3Foid%3D9%26resetPassCode%3Dc%26username%3Du%2540x");
    EXPECT_EQ(base::json::dump(ob::wait_for_reset_password_callback(Json(0))),
              R"({"ok": true, "params": {"oid": "9", "resetPassCode": "c", "username": "u@x"}})");
}

// ---- Apple Events ----

class FakeEvent : public platform::apple_events::GetUrlEvent {
public:
    explicit FakeEvent(std::optional<std::string> text) : text_(std::move(text)) {}
    std::optional<std::string> direct_object_text() const override { return text_; }

private:
    std::optional<std::string> text_;
};

class FakeSource : public platform::apple_events::Source {
public:
    void create_shared_application() override { ++applications; }
    void install_get_url_handler(Handler h) override { handler = std::move(h); }
    void run_loop_once(double limit) override {
        limits.push_back(limit);
        slice_starts.push_back(Clock::now());
        if (limits.size() == deliver_on_slice) {
            for (const auto& url : deliveries) handler(FakeEvent(url));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    }

    int applications = 0;
    Handler handler;
    std::vector<double> limits;
    std::vector<Clock::time_point> slice_starts;
    std::size_t deliver_on_slice = 0;
    std::vector<std::optional<std::string>> deliveries;
};

class OauthBridgeApple : public OauthBridge {
protected:
    void SetUp() override {
        OauthBridge::SetUp();
        detail::set_apple_event_source_for_tests(source);
    }
    void TearDown() override { detail::set_apple_event_source_for_tests(nullptr); }

    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
};

TEST_F(OauthBridgeApple, StrayWaitOutsideMacReturnsAtOnce) {
    test_support::SelectedOs linux_os(platform::Os::Linux);
    const auto started = Clock::now();
    ob::wait_briefly_for_stray_callback_and_forward(5.0);
    // Far below the 5 s it was given: it never waited (and never asked the event source).
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(source->applications, 0);
    EXPECT_THROW(ob::register_url_scheme_handler(), base::RuntimeError);
}

TEST_F(OauthBridgeApple, StrayWaitWithoutEventsEndsAtItsDeadline) {
    test_support::SelectedOs mac(platform::Os::MacOS);
    const auto started = Clock::now();
    ob::wait_briefly_for_stray_callback_and_forward(0.35);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    // The slices below say that it stopped at its deadline; the clock only guards against a
    // wait far beyond it.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(source->applications, 1);
    // It asked for slices until its deadline and for none after it: how many fit depends
    // on how long each really took on this machine (at least its 0.1 s, so no more than
    // five).
    ASSERT_FALSE(source->slice_starts.empty());
    for (const auto& at : source->slice_starts)
        EXPECT_LT(at - started, std::chrono::milliseconds(350)) << "a slice asked for after the deadline";
    EXPECT_LE(source->limits.size(), 5u);
    for (double limit : source->limits) EXPECT_EQ(limit, 0.1);
    EXPECT_EQ(new_log_lines(), std::vector<std::string>{
                                   "[oauth_bridge] registered macOS Apple Event handler for signinwithapple:// and "
                                   "pelmo://app-open"});
}

TEST_F(OauthBridgeApple, StrayWaitForwardsAppleThenResetThenGoogle) {
    test_support::SelectedOs mac(platform::Os::MacOS);
    OneShotListener relay_stand_in(std::string("HTTP/1.0 204 No Content\r\n\r\n"), 2);
    base::files::write_replace(port_file(), std::to_string(relay_stand_in.port()) + "\n" + std::string(64, 'b'), 0600);
    source->deliver_on_slice = 2;
    source->deliveries = {"pelmo://app-open#state=g", "pelmo://app-open?oid=7", std::nullopt, std::string()};
    const auto started = Clock::now();
    ob::wait_briefly_for_stray_callback_and_forward(5.0);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));  // stopped once something arrived
    EXPECT_EQ(source->limits.size(), 2u);
    const auto forwarded = relay_stand_in.requests();
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_TRUE(forwarded[0].ends_with("\r\n\r\npelmo://app-open?oid=7")) << forwarded[0];
    EXPECT_TRUE(forwarded[1].ends_with("\r\n\r\npelmo://app-open#state=g")) << forwarded[1];
    EXPECT_NE(forwarded[0].find("X-Relay-Token: " + std::string(64, 'b') + "\r\n"), std::string::npos);

    std::vector<std::string> forwarding;
    for (const std::string& line : new_log_lines()) {
        if (line.find("second instance") != std::string::npos || line.find("handler error") != std::string::npos) {
            forwarding.push_back(line);
        }
    }
    EXPECT_EQ(forwarding, (std::vector<std::string>{
                              "[oauth_bridge] URL scheme handler error: RuntimeError('the event has no direct-object "
                              "parameter')",
                              "[oauth_bridge] second instance caught a stray reset-password callback, forwarding: "
                              "'pelmo://app-open?oid=***'",
                              "[oauth_bridge] second instance caught a stray Google callback, forwarding: "
                              "'pelmo://app-open#state=g'",
                          }));
}

TEST_F(OauthBridgeApple, StrayWaitForwardsAnAppleCallbackAsReceived) {
    test_support::SelectedOs mac(platform::Os::MacOS);
    OneShotListener relay_stand_in(std::string("HTTP/1.0 204 No Content\r\n\r\n"));
    base::files::write_replace(port_file(), std::to_string(relay_stand_in.port()), 0600);
    source->deliver_on_slice = 1;
    source->deliveries = {"signinwithapple://cb?code=%41&state=s"};
    ob::wait_briefly_for_stray_callback_and_forward(5.0);
    EXPECT_TRUE(relay_stand_in.request().ends_with("\r\n\r\nsigninwithapple://cb?code=%41&state=s"));
}

}  // namespace
