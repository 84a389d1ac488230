// The local page server, spoken to over raw sockets as the web view (or anything else on
// the machine) would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kit/log.h"
#include "kit/mime.h"
#include "kit/page_server.h"
#include "support/kit_display.h"

namespace {

namespace fs = std::filesystem;

struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
};

// A new loopback TCP socket connected (or, non-blocking, connecting) to `port`; whether
// connect() succeeded goes to `connected`.
int connect_to(std::uint16_t port, bool& connected, int extra_type_flags = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_type_flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return fd;
}

Reply request(std::uint16_t port, const std::string& raw) {
    bool connected = false;
    int fd = connect_to(port, connected);
    EXPECT_TRUE(connected);
    EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    if (all.size() < 12) return r;
    r.status = std::stoi(all.substr(9, 3));
    auto ct = all.find("Content-Type: ");
    if (ct != std::string::npos) r.content_type = all.substr(ct + 14, all.find("\r\n", ct) - ct - 14);
    auto body = all.find("\r\n\r\n");
    if (body != std::string::npos) r.body = all.substr(body + 4);
    return r;
}

std::string host_line(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

Reply get(std::uint16_t port, const std::string& target) {
    return request(port, "GET " + target + " HTTP/1.1\r\n" + host_line(port) + "\r\n");
}

class PageServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = testsupport::kit_temp_dir("page-server");
        root_ = base_ / "dist";
        fs::create_directories(root_ / "assets");
        write(root_ / "index.html", "<p>index</p>");
        write(root_ / "assets" / "app.js", "console.log(1)");
        write(root_ / "assets" / "app.css", "p{}");
        write(root_ / "assets" / "logo.SVG", "<svg/>");
        write(root_ / "data.unknownext", "raw");
        write(root_ / "name with space.txt", "spaced");
        write(base_ / "secret.txt", "outside the root");
        fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
        fs::create_symlink(base_, root_ / "up");
        fs::create_symlink(root_ / "assets" / "app.js", root_ / "alias.js");
        server_ = kit::PageServer::for_folder(root_);
    }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    fs::path base_, root_;
    std::unique_ptr<kit::PageServer> server_;
};

TEST_F(PageServerTest, ServesFilesWithTypesFromTheProcessTable) {
    kit::mime::add_type(".js", "text/javascript");
    struct Case {
        std::string target;
        std::string type;
        std::string body;
    } cases[] = {
        {"/", "text/html", "<p>index</p>"},
        {"/index.html", "text/html", "<p>index</p>"},
        {"/assets/app.js", "text/javascript", "console.log(1)"},
        {"/assets/app.css", "text/css", "p{}"},
        {"/assets/logo.SVG", "image/svg+xml", "<svg/>"},
        {"/data.unknownext", "application/octet-stream", "raw"},
        {"/name%20with%20space.txt?v=3#top", "text/plain", "spaced"},
        {"/alias.js", "text/javascript", "console.log(1)"},  // a link that stays inside is fine
    };
    for (const auto& c : cases) {
        Reply r = get(server_->port(), c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.content_type, c.type) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // The table is read per request: a pin made while serving takes effect at once.
    kit::mime::add_type(".js", "application/x-test-pinned");
    EXPECT_EQ(get(server_->port(), "/assets/app.js").content_type, "application/x-test-pinned");
    kit::mime::add_type(".js", "text/javascript");
    EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(PageServerTest, MissingFilesAndEveryWayOutOfTheRootAreNotFound) {
    const char* refused[] = {
        "/missing.html",
        "/assets/",           // a folder without an index page
        "/../secret.txt",
        "/assets/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/%2e%2e/secret.txt",
        "/assets/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/..%2fsecret.txt",
        "/leak.txt",          // a link that points out
        "/up/secret.txt",     // a folder link that points out
        "/index.html%00.js",
    };
    for (const char* target : refused) {
        Reply r = get(server_->port(), target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("outside the root"), std::string::npos) << target;
    }
    EXPECT_EQ(get(server_->port(), "/%zz").status, 400);
    EXPECT_EQ(get(server_->port(), "http://example.com/index.html").status, 400);
    EXPECT_EQ(request(server_->port(), "POST / HTTP/1.1\r\n" + host_line(server_->port()) + "Content-Length: 0\r\n\r\n").status,
              405);
    Reply head = request(server_->port(), "HEAD /index.html HTTP/1.1\r\n" + host_line(server_->port()) + "\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

// A refusal line quotes the page's path or Host, and the quoting writes a line break as
// "\n": the text is masked (by what the program installs) before it is quoted.
TEST_F(PageServerTest, ARefusalMasksThePagesTextBeforeQuotingIt) {
    // A stand-in for the program's masking: "S3" right after a line break or a tab.
    kit::set_stderr_redactor([](std::string_view text) {
        std::string out(text);
        for (const char* hidden : {"\nS3", "\tS3"}) {
            for (std::size_t at = out.find(hidden); at != std::string::npos; at = out.find(hidden, at + 1)) {
                out.replace(at + 1, 2, "**");
            }
        }
        return out;
    });
    std::vector<std::string> lines;
    std::mutex mutex;
    const auto id = kit::logger().add_handler([&](const kit::LogRecord& r) {
        std::lock_guard lock(mutex);
        lines.push_back(r.message);
    });
    EXPECT_EQ(get(server_->port(), "/..%2f%0AS3").status, 404);
    EXPECT_EQ(get(server_->port(), "/leak.txt%0AS3").status, 404);  // no such file: nothing to refuse
    fs::create_symlink(base_ / "secret.txt", root_ / "x\nS3");
    EXPECT_EQ(get(server_->port(), "/x%0AS3").status, 404);
    EXPECT_EQ(request(server_->port(), "GET / HTTP/1.1\r\nHost: a\tS3\r\n\r\n").status, 421);
    kit::logger().remove_handler(id);
    kit::set_stderr_redactor(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"page server refused a path outside its folder: '/../\\n**'",
                                               "page server refused a link that leaves its folder: '/x\\n**'",
                                               "page server refused a request for host 'a\\t**'"}));
}

TEST_F(PageServerTest, APageThatHangsUpMidAnswerLeavesTheProgramRunning) {
    // Larger than the loopback buffers, so the server is still writing when the peer leaves;
    // a write to a closed socket must not raise SIGPIPE, whose default ends the process.
    write(root_ / "big.bin", std::string(32 * 1024 * 1024, 'x'));
    for (int round = 0; round < 3; ++round) {
        bool connected = false;
        int fd = connect_to(server_->port(), connected);
        ASSERT_TRUE(connected);
        std::string raw = "GET /big.bin HTTP/1.1\r\n" + host_line(server_->port()) + "\r\n";
        ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
        ::shutdown(fd, SHUT_WR);
        char buf[1024];
        ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);  // unread data: the peer answers the next segment with a reset
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(get(server_->port(), "/index.html").body, "<p>index</p>");
}

TEST_F(PageServerTest, ARequestHeadDrippedInByteByByteIsCutOff) {
    // Each byte comes well within any per-read time-out, so only a limit on the whole head
    // frees the thread; the head below is far from complete when the drip stops.
    bool connected = false;
    int fd = connect_to(server_->port(), connected);
    ASSERT_TRUE(connected);
    std::string head = "GET /index.html HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    bool cut_off = false;
    for (std::size_t i = 0; i < 25 && !cut_off; ++i) {
        // An answer, an end of stream or a refused send: the server stopped waiting.
        pollfd p{fd, POLLIN, 0};
        cut_off = ::send(fd, &head[i], 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, 1000) == 1;
    }
    ::close(fd);
    EXPECT_TRUE(cut_off) << "the server still waits for a head that arrives a byte per second";
    EXPECT_EQ(get(server_->port(), "/index.html").body, "<p>index</p>");
}

TEST_F(PageServerTest, AnOverLongRequestHeadIsAnsweredWith431AndOneWithinTheCapIsServed) {
    // The cap is 16 KiB for the head, blank line included.
    auto head_of_size = [&](std::size_t size) {
        std::string start = "GET /index.html HTTP/1.1\r\n" + host_line(server_->port()) + "X-Pad: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    struct Case {
        std::size_t size;
        int status;
    } cases[] = {{16 * 1024, 200}, {16 * 1024 + 1, 431}, {20 * 1000, 431}, {40 * 1000, 431}, {8 * 1024, 200}};
    for (const auto& c : cases) {
        Reply r = request(server_->port(), head_of_size(c.size));
        EXPECT_EQ(r.status, c.status) << c.size;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "<p>index</p>") << c.size;
        }
    }
    // A malformed head gets an answer too, rather than a silent close.
    EXPECT_EQ(request(server_->port(), "GET / HTTP/1.1\r\nNo colon here\r\n\r\n").status, 400);
}

int open_connection(std::uint16_t port) {
    bool connected = false;
    return connect_to(port, connected, SOCK_NONBLOCK);  // completes in the background
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(PageServerTest, ManyIdleConnectionsHoldABoundedNumberOfThreads) {
    // Every local process can connect; a flood of silent connections must not turn into a
    // thread each, or thread creation fails and the program ends with it.
    int before = thread_count();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(open_connection(server_->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int during = thread_count();
    EXPECT_LE(during - before, 64) << "threads before " << before << ", with 300 idle connections " << during;
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(get(server_->port(), "/index.html").body, "<p>index</p>");
}

TEST_F(PageServerTest, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    // Room for the client's socket and nothing more: the server's accept then fails.
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    int client = open_connection(server_->port());
    double start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double spent = cpu_seconds() - start;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fillers) ::close(fd);
    ASSERT_GE(client, 0);
    ::close(client);
    EXPECT_LT(spent, 0.2) << "CPU seconds burnt while the descriptor table was full";
    EXPECT_EQ(get(server_->port(), "/index.html").body, "<p>index</p>");
}

TEST_F(PageServerTest, OnlyItsOwnHostNamesAreAnswered) {
    // A rebinding site's requests reach this port under the site's own name.
    std::string port = std::to_string(server_->port());
    std::string other = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
    struct Case {
        std::string host_lines;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:" + port + "\r\n", 200},
        {"Host: attacker.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1.attacker.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1\r\n", 421},
        {"Host: localhost\r\n", 421},
        {"Host: 127.0.0.1:" + other + "\r\n", 421},
        {"Host: [::1]:" + port + "\r\n", 421},
        {"", 421},
        {"Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", 421},
    };
    for (const auto& c : cases) {
        Reply r = request(server_->port(), "GET /index.html HTTP/1.1\r\n" + c.host_lines + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.host_lines;
        EXPECT_EQ(r.body == "<p>index</p>", c.status == 200) << c.host_lines;
    }
    auto inline_page = kit::PageServer::for_html("<p>inline</p>");
    EXPECT_EQ(request(inline_page->port(), "GET / HTTP/1.1\r\nHost: evil.example:" +
                                               std::to_string(inline_page->port()) + "\r\n\r\n")
                  .status,
              421);
}

// Room in the descriptor table for the connections a test holds.
void raise_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 4096u) << "the hard descriptor limit is too low for this test";
}

double seconds_for_a_real_request(std::uint16_t port, std::string& body) {
    auto start = std::chrono::steady_clock::now();
    body = get(port, "/index.html").body;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(PageServerTest, ARealRequestIsServedBesideAThousandIdleOrDrippingConnections) {
    // Silent connections used to hold the only request slots for up to 10 s each (the
    // server's stall time). The bound here is what tells that apart on a loaded machine,
    // where a request alone may take seconds; the benchmark measures the real figure.
    raise_descriptor_limit();
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        held.push_back(open_connection(server_->port()));
        ASSERT_GE(held.back(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string body;
    double idle_wait = seconds_for_a_real_request(server_->port(), body);
    EXPECT_EQ(body, "<p>index</p>");
    EXPECT_LT(idle_wait, 8.0) << "seconds for a real request beside 1,000 idle connections";
    for (int fd : held) ::close(fd);
    held.clear();

    // Slowloris: each connection has sent part of a head and adds to it now and then.
    for (int i = 0; i < 1000; ++i) {
        bool connected = false;
        held.push_back(connect_to(server_->port(), connected));
        ASSERT_TRUE(connected) << i;
        std::string part = "GET /index.html HTTP/1.1\r\nX-Drip: a";
        ::send(held.back(), part.data(), part.size(), MSG_NOSIGNAL);
    }
    for (int fd : held) ::send(fd, "b", 1, MSG_NOSIGNAL);
    double drip_wait = seconds_for_a_real_request(server_->port(), body);
    EXPECT_EQ(body, "<p>index</p>");
    EXPECT_LT(drip_wait, 8.0) << "seconds for a real request beside 1,000 dripping connections";
    for (int fd : held) ::close(fd);
}

TEST_F(PageServerTest, HalfAHeadWaitsWithoutSpendingTheCpu) {
    // While the rest of a head is awaited, the socket must not wake the server's loop again
    // and again.
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        bool connected = false;
        held.push_back(connect_to(server_->port(), connected));
        ASSERT_TRUE(connected);
        std::string part = "GET /index.html HTTP/1.1\r\nX-Half: a";
        ASSERT_EQ(::send(held.back(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double spent = cpu_seconds() - start;
    EXPECT_LT(spent, 0.3) << "CPU seconds spent in a second of waiting for 20 partial heads";
    // The rest of a head still gets its answer.
    std::string rest = "\r\n" + host_line(server_->port()) + "\r\n";
    ASSERT_EQ(::send(held[0], rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(held[0], buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 200") << all;
    for (int fd : held) ::close(fd);
}

TEST_F(PageServerTest, PeersThatAskAndNeverReadHoldNoRealRequestUp) {
    raise_descriptor_limit();
    write(root_ / "big.bin", std::string(4 * 1024 * 1024, 'x'));
    std::vector<int> held;
    std::string raw = "GET /big.bin HTTP/1.1\r\n" + host_line(server_->port()) + "\r\n";
    for (int i = 0; i < 300; ++i) {
        bool connected = false;
        held.push_back(connect_to(server_->port(), connected));
        ASSERT_TRUE(connected) << i;
        ASSERT_EQ(::send(held.back(), raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    }
    std::string body;
    double wait = seconds_for_a_real_request(server_->port(), body);
    EXPECT_EQ(body, "<p>index</p>");
    EXPECT_LT(wait, 8.0) << "seconds for a real request beside 300 answers nobody reads";
    for (int fd : held) ::close(fd);
}

// What came back on `fd` until the server closed it, or until `seconds` passed.
std::string answer_on(int fd, double seconds) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

// Holds the server's one thread in its log call for a refused Host, until released.
class StalledServer {
public:
    explicit StalledServer(std::uint16_t port) {
        handler_ = kit::logger().add_handler([this](const kit::LogRecord& record) {
            if (record.message.find("stall.example") == std::string::npos) return;
            reached_.set_value();
            released_.wait();
        });
        bool connected = false;
        stalling_ = connect_to(port, connected);
        std::string raw = "GET / HTTP/1.1\r\nHost: stall.example\r\n\r\n";
        ::send(stalling_, raw.data(), raw.size(), MSG_NOSIGNAL);
    }
    bool wait_stalled() { return reached_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void release() {
        if (let_go_) return;
        let_go_ = true;
        release_.set_value();
    }
    ~StalledServer() {
        release();
        kit::logger().remove_handler(handler_);
        ::close(stalling_);
    }

private:
    std::promise<void> reached_, release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool let_go_ = false;
    kit::Logger::HandlerId handler_ = 0;
    int stalling_ = -1;
};

// Connections whose whole request waits in the backlog while the server is busy used to be
// taken in one pass, and those past the bound closed unread to make room for the next.
TEST_F(PageServerTest, EveryCompleteRequestOfABurstIsAnswered) {
    raise_descriptor_limit();
    StalledServer stall(server_->port());
    ASSERT_TRUE(stall.wait_stalled()) << "the server never logged the refused Host";
    const std::string raw = "GET /index.html HTTP/1.1\r\n" + host_line(server_->port()) + "\r\n";
    std::vector<int> burst;
    for (int i = 0; i < 400; ++i) {
        bool connected = false;
        burst.push_back(connect_to(server_->port(), connected));
        ASSERT_TRUE(connected) << i;
        ASSERT_EQ(::send(burst.back(), raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    }
    stall.release();
    int answered = 0;
    for (int fd : burst) {
        std::string all = answer_on(fd, 20.0);
        answered += all.rfind("HTTP/1.1 200", 0) == 0 && all.ends_with("<p>index</p>");
        ::close(fd);
    }
    EXPECT_EQ(answered, 400) << "requests answered of a burst of 400 that waited whole";
}

// The peer's end of the stream must end the wait for the rest of its head: the socket stays
// readable from then on, and a loop that only looks at the queued bytes spins on it.
TEST_F(PageServerTest, HalfAHeadAndThenACloseCostsNoCpu) {
    for (int i = 0; i < 10; ++i) {
        bool connected = false;
        int fd = connect_to(server_->port(), connected);
        ASSERT_TRUE(connected);
        std::string part = "GET /index.html HTTP/1.1\r\nX-Half: a";
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        ::close(fd);
    }
    double start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double spent = cpu_seconds() - start;
    EXPECT_LT(spent, 0.3) << "CPU seconds spent in the second after 10 half heads were closed";
    EXPECT_EQ(get(server_->port(), "/index.html").body, "<p>index</p>");
}

// A head whose lines end in a bare line feed is no HTTP head: it is refused at once rather
// than waited on until the head's deadline.
TEST_F(PageServerTest, AHeadEndingInBareLineFeedsIsRefusedAtOnce) {
    bool connected = false;
    int fd = connect_to(server_->port(), connected);
    ASSERT_TRUE(connected);
    std::string raw = "GET /index.html HTTP/1.1\n" + std::string("Host: 127.0.0.1:") + std::to_string(server_->port()) + "\n\n";
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    auto start = std::chrono::steady_clock::now();
    std::string all = answer_on(fd, 9.0);  // the head's deadline is 10 s
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 400") << "after " << waited << " s: " << all;
}

TEST(PageServerInline, ServesItsOnePageAtAnOriginOfItsOwn) {
    auto a = kit::PageServer::for_html("<p>inline ü</p>");
    auto b = kit::PageServer::for_html("<p>other</p>");
    EXPECT_NE(a->origin(), b->origin());
    Reply r = get(a->port(), "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, "<p>inline ü</p>");
    EXPECT_EQ(get(a->port(), "/etc/passwd").status, 404);
}

TEST(PageServerMissingFolder, AnswersNotFoundForEverything) {
    // A missing interface bundle still gets a window, which then shows the not-found answer.
    auto server = kit::PageServer::for_folder(testsupport::kit_temp_dir("missing") / "ui" / "dist");
    EXPECT_EQ(get(server->port(), "/index.html").status, 404);
    EXPECT_EQ(get(server->port(), "/").status, 404);
}

TEST(PageServerLifetime, StopsAcceptingWhenReleased) {
    std::uint16_t port;
    {
        auto server = kit::PageServer::for_html("x");
        port = server->port();
        EXPECT_EQ(get(port, "/").status, 200);
    }
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            bool connected = false;
            ::close(connect_to(port, connected));
            return !connected;
        },
        5.0));
}

TEST(MimeTable, SystemFileOverDefaultsAndPinsOverBoth) {
    fs::path dir = testsupport::kit_temp_dir("mime");
    std::ofstream(dir / "mime.types") << "# comment\n"
                                         "text/plain\t\t\t\tjs txt   # trailing comment\n"
                                         "application/x-made-up  mup MUX\n"
                                         "image/png png\n";
    kit::mime::reset_for_tests((dir / "mime.types").string());
    EXPECT_EQ(kit::mime::guess_type("x.js"), "text/plain");  // as a broken system table maps it
    EXPECT_EQ(kit::mime::guess_type("a/b/c.MUP"), "application/x-made-up");
    EXPECT_EQ(kit::mime::guess_type("x.mux"), "application/x-made-up");
    EXPECT_EQ(kit::mime::guess_type("x.css"), "text/css");  // built-in default
    EXPECT_EQ(kit::mime::guess_type("x.nothing-known"), std::nullopt);
    EXPECT_EQ(kit::mime::guess_type("Makefile"), std::nullopt);
    kit::mime::add_type(".js", "text/javascript");
    EXPECT_EQ(kit::mime::guess_type("x.js"), "text/javascript");

    kit::mime::reset_for_tests(std::nullopt);
    EXPECT_EQ(kit::mime::guess_type("x.js"), "text/javascript");
    EXPECT_EQ(kit::mime::guess_type("x.mup"), std::nullopt);
    kit::mime::reset_for_tests("/etc/mime.types");
}

}  // namespace
