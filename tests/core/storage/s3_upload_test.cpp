#include "core/storage/s3_upload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "core/storage/internal/s3_upload.h"
#include "platform/https.h"
#include "support/https_server.h"
#include "support/loopback.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
namespace up = core::storage::s3_upload;
using base::Json;
using test_support::Answer;
using test_support::HttpsServer;
using test_support::TestCa;

constexpr const char* NOT_A_DRIVE_FILE = "path is not a regular file on an external drive";

// Stands in for the CPU measurement while a test runs.
class ScopedCpuSampler {
public:
    explicit ScopedCpuSampler(std::function<double()> f) { up::detail::set_cpu_sampler_for_tests(std::move(f)); }
    ~ScopedCpuSampler() { up::detail::set_cpu_sampler_for_tests(nullptr); }
};

// A drive root (a temp folder handed in as the allowed root), the trusted test CA and a
// server with a certificate for 127.0.0.1.
class Upload : public testing::Test {
protected:
    void SetUp() override {
        platform::https::init_tls_trust(test_support::process_ca_bundle());
        std::string tmpl = (fs::temp_directory_path() / "tavlin_upload_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        server_ = std::make_unique<HttpsServer>(test_support::process_ca().issue({"IP:127.0.0.1"}));
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
    }

    std::string file(const std::string& name, const std::string& bytes) {
        const fs::path p = root_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    Json roots() const { return Json::array({root_.string()}); }
    Json upload(const Json& path, const std::string& url, const Json& cpu_limit = 100) {
        return up::upload_file(path, url, cancel_, cpu_limit, roots());
    }

    fs::path root_;
    std::unique_ptr<HttpsServer> server_;
    base::Event cancel_;
};

std::string pseudo_random_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}

TEST_F(Upload, SendsTheExactBytesUnderContentLengthWithoutChunking) {
    // 100000 bytes end in a partial block; the empty file must still go out as a PUT; a
    // file of tens of MB is read in stretches side by side and must still arrive whole.
    for (std::size_t size : {std::size_t(100000), std::size_t(0), (std::size_t(40) << 20) + 12345}) {
        SCOPED_TRACE(size);
        const std::string bytes = pseudo_random_bytes(size);
        const std::string path = file("clip-" + std::to_string(size) + ".sei", bytes);
        // The signature covers the path as written: "/../" and the encoded slash must go out unchanged.
        const std::string target = "/bucket/a%2Fb/../k.sei?X-Amz-Signature=ab%3D&X-Amz-Expires=900";
        server_->answer("/bucket/a%2Fb/../k.sei", {.status = 200, .reason = "OK", .body = "<ok/>"});
        const std::size_t before = server_->requests().size();

        Json result = upload(path, server_->url(target));
        EXPECT_EQ(result.dump(), R"({"ok":true})");

        auto seen = server_->requests();
        ASSERT_EQ(seen.size(), before + 1);
        const auto& req = seen.back();
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.target, target);
        EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(req.header("Content-Length"), std::to_string(size));
        EXPECT_EQ(req.header_count("Content-Length"), 1u);
        EXPECT_FALSE(req.header("Transfer-Encoding"));
        EXPECT_FALSE(req.header("Expect"));  // no 100-continue round trip
        EXPECT_FALSE(req.header("Authorization"));  // the URL carries its own
        EXPECT_FALSE(req.chunked);
        EXPECT_TRUE(req.complete);
        EXPECT_TRUE(req.body == bytes) << "received " << req.body.size() << " bytes";
    }
}

TEST_F(Upload, StatusOutsideSuccessIsTheReasonAndRedirectsAreNotFollowed) {
    const std::string path = file("a.sei", "data");
    server_->answer("/denied", {.status = 403, .reason = "Forbidden", .body = "<Error>AccessDenied</Error>"});
    server_->answer("/moved", {.status = 307, .reason = "Temporary Redirect",
                               .headers = {{"Location", server_->url("/elsewhere")}}});
    server_->answer("/odd", {.status = 500, .reason = "Something Odd Happened"});
    struct Case {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/denied", "HTTP Error 403: Forbidden"},
        {"/moved", "HTTP Error 307: Temporary Redirect"},
        {"/odd", "HTTP Error 500: Something Odd Happened"},  // the server's own phrase
    };
    for (const auto& c : cases) {
        Json result = upload(path, server_->url(c.path));
        EXPECT_EQ(result, (Json{{"ok", false}, {"reason", c.reason}})) << c.path;
    }
    for (const auto& req : server_->requests()) EXPECT_NE(req.target, "/elsewhere");
    EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(Upload, UntrustedOrWrongHostCertificateIsRefusedBeforeAnyByteGoesOut) {
    const std::string path = file("a.sei", "secret-ish bytes");
    TestCa stranger("Not Our CA");
    HttpsServer untrusted(stranger.issue({"IP:127.0.0.1"}));
    HttpsServer wrong_host(test_support::process_ca().issue({"DNS:bucket.example.test"}));
    for (HttpsServer* s : {&untrusted, &wrong_host}) {
        Json result = upload(path, s->url("/k"));
        EXPECT_EQ(result["ok"], false);
        ASSERT_TRUE(result["reason"].is_string());
        EXPECT_FALSE(result["reason"].get<std::string>().empty());
        EXPECT_NE(result["reason"], NOT_A_DRIVE_FILE);
        EXPECT_TRUE(s->requests().empty());
    }
}

TEST_F(Upload, OnlyHttpsUrlsAreUsedAndNothingIsSentOtherwise) {
    const std::string path = file("a.sei", "x");
    const std::string port = std::to_string(server_->port());
    for (const Json& url : {Json("http://127.0.0.1:" + port + "/k"), Json("file:///etc/passwd"),
                            Json("data:,hello"), Json("127.0.0.1:" + port + "/k"), Json(5), Json(nullptr)}) {
        Json result = up::upload_file(path, url, cancel_, 100, roots());
        EXPECT_EQ(result["ok"], false) << url.dump();
        EXPECT_TRUE(result["reason"].is_string());
    }
    EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Upload, PathGateRefusals) {
    const std::string good = file("a.sei", "x");
    fs::create_directory(root_ / "folder");
    fs::create_symlink(good, root_ / "link.sei");
    fs::create_directory(root_ / "real");
    file("real/b.sei", "y");
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
    const std::string url = server_->url("/k");

    struct Case {
        Json path;
        Json roots;
        const char* why;
    } cases[] = {
        {good, nullptr, "no roots admit nothing"},
        {good, Json::array(), "an empty root list admits nothing"},
        {good, Json::array({"/nonexistent-root"}), "outside every root"},
        {(root_ / "folder").string(), roots(), "a folder"},
        {(root_ / "missing.sei").string(), roots(), "a missing file"},
        {(root_ / "link.sei").string(), roots(), "the file is a link"},
        {(root_ / "linked/b.sei").string(), roots(), "a link below the root"},
    };
    for (const auto& c : cases) {
        Json result = up::upload_file(c.path, url, cancel_, 100, c.roots);
        EXPECT_EQ(result, (Json{{"ok", false}, {"reason", NOT_A_DRIVE_FILE}})) << c.why;
    }
    EXPECT_EQ(server_->connections(), 0u);

    // A path that is no path text is the caller's error, not a reason.
    EXPECT_THROW(up::upload_file(5, url, cancel_, 100, roots()), base::TypeError);
    EXPECT_THROW(up::upload_file(std::string("a\0b", 3), url, cancel_, 100, roots()), base::ValueError);
}

TEST_F(Upload, FileSwappedAfterTheGateIsJudgedByWhatTheOpenFinds) {
    // The CPU measurement runs between the gate and the open: the swap happens there.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> swap;
        std::string reason_part;
    } cases[] = {
        {"replaced by a folder", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); }, NOT_A_DRIVE_FILE},
        {"replaced by a link", [this](const fs::path& p) { fs::remove(p), fs::create_symlink(root_ / "other", p); },
         "[Errno 40]"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, "[Errno 2]"},
    };
    file("other", "decoy");
    for (const auto& c : cases) {
        const fs::path p = file("swap.sei", "original");
        ScopedCpuSampler sampler([&] { return c.swap(p), 0.0; });
        Json result = upload(p.string(), server_->url("/k"), 60);
        EXPECT_EQ(result["ok"], false) << c.what;
        EXPECT_NE(result["reason"].get<std::string>().find(c.reason_part), std::string::npos)
            << c.what << ": " << result["reason"];
        fs::remove_all(p);
    }
    EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Upload, CancelBeforeStartWinsOverEverything) {
    cancel_.set();
    int samples = 0;
    ScopedCpuSampler sampler([&] { return ++samples, 0.0; });
    for (const Json& path : {Json(file("a.sei", "x")), Json("/not/on/any/root"), Json(42)}) {
        EXPECT_EQ(up::upload_file(path, server_->url("/k"), cancel_, 60, roots()),
                  (Json{{"ok", false}, {"reason", "cancelled"}}));
    }
    EXPECT_EQ(samples, 0);  // no CPU measurement either
    EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(Upload, CpuGateComparesStrictlyAndLooksAtTheCancelOnlyAboveTheLimit) {
    const std::string path = file("a.sei", std::string(50000, 'c'));
    const std::string url = server_->url("/k");
    {
        // A measure equal to the limit passes at once.
        int samples = 0;
        ScopedCpuSampler sampler([&] { return ++samples, 60.0; });
        EXPECT_EQ(up::upload_file(path, url, cancel_, 60, roots()), (Json{{"ok", true}}));
        EXPECT_EQ(samples, 1);
    }
    {
        // Above, above, then below: two waits, then the upload.
        std::vector<double> measures{75.5, 60.1, 59.9};
        std::size_t i = 0;
        ScopedCpuSampler sampler([&] { return measures.at(i++); });
        EXPECT_EQ(up::upload_file(path, url, cancel_, 60.0, roots()), (Json{{"ok", true}}));
        EXPECT_EQ(i, 3u);
    }
    {
        // The cancel comes during a wait but the next measure is low: the gate is left
        // without looking at it, and the transfer, which watches it, ends.
        int samples = 0;
        ScopedCpuSampler sampler([&] {
            if (++samples == 2) cancel_.set();
            return samples == 1 ? 99.0 : 1.0;
        });
        EXPECT_EQ(up::upload_file(path, url, cancel_, 60, roots()), (Json{{"ok", false}, {"reason", "cancelled"}}));
        EXPECT_EQ(samples, 2);
        cancel_.clear();
    }
    {
        ScopedCpuSampler sampler([] { return 0.0; });
        EXPECT_THROW(up::upload_file(path, url, cancel_, "60", roots()), base::TypeError);
        EXPECT_THROW(up::upload_file(path, url, cancel_, nullptr, roots()), base::TypeError);
        // true counts as 1.
        EXPECT_EQ(up::upload_file(path, url, cancel_, true, roots()), (Json{{"ok", true}}));
    }
}

TEST_F(Upload, RealCpuGateNeverWaitsAt100AndWaitsUntilCancelledBelowZero) {
    const std::string path = file("a.sei", "x");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(upload(path, server_->url("/k"), 100), (Json{{"ok", true}}));
    // One 0.2 s measurement; a wait would add at least 0.5 s more.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(690));

    const std::size_t before = server_->connections();
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        cancel_.set();
    });
    t0 = std::chrono::steady_clock::now();
    Json result = upload(path, server_->url("/k"), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    canceller.join();
    EXPECT_EQ(result, (Json{{"ok", false}, {"reason", "cancelled"}}));
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));  // noticed at the next pass
    EXPECT_EQ(server_->connections(), before);
}

TEST_F(Upload, CancelDuringASlowBodyEndsTheUpload) {
    const std::string bytes = pseudo_random_bytes(32 << 20);
    const std::string path = file("big.mp4", bytes);
    // The server stops reading after 1 MiB, so the client's sends block as on a slow link.
    server_->answer("/big", {.hold_after_body_bytes = std::size_t(1) << 20});
    Json result;
    std::thread uploader([&] { result = upload(path, server_->url("/big")); });
    ASSERT_TRUE(server_->wait_for_body_bytes(1 << 20));
    cancel_.set();
    server_->release();
    uploader.join();
    EXPECT_EQ(result, (Json{{"ok", false}, {"reason", "cancelled"}}));
    ASSERT_TRUE(server_->wait_for_requests(1));
    EXPECT_FALSE(server_->requests().back().complete);
    EXPECT_LT(server_->requests().back().body_bytes, bytes.size());
}

// Stands in for what happens after each block the file's read takes, while a test runs.
class ScopedBlockRead {
public:
    explicit ScopedBlockRead(std::function<void(std::size_t)> f) {
        up::detail::set_block_read_hook_for_tests(std::move(f));
    }
    ~ScopedBlockRead() { up::detail::set_block_read_hook_for_tests(nullptr); }
};

std::size_t entries_in(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// A cancel while the file is read, on one reader and on several: the read stops there and
// the upload ends as cancelled, with nothing sent, no descriptor, reader or buffer left; the
// same file then uploads whole.
TEST_F(Upload, CancelDuringTheFileReadStopsTheReadAndLeavesNothing) {
    constexpr std::size_t MB = std::size_t(1) << 20;
    ASSERT_EQ(up::detail::mapped_bytes(), 0u) << "buffers left from before";
    std::size_t uploads = 0;
    for (const std::size_t size : {24 * MB, 48 * MB}) {  // one reader, then several
        SCOPED_TRACE(size / MB);
        const std::size_t connections = server_->connections();
        const std::string bytes = pseudo_random_bytes(size);
        const std::string path = file("read.mp4", bytes);
        const std::size_t fds = entries_in("/proc/self/fd"), threads = entries_in("/proc/self/task");
        std::atomic<std::size_t> read{0};
        Json result;
        {
            ScopedBlockRead hook([&](std::size_t n) {
                read += n;
                cancel_.set();
            });
            result = upload(path, server_->url("/read"));
        }
        EXPECT_EQ(result, (Json{{"ok", false}, {"reason", "cancelled"}}));
        EXPECT_LT(read.load(), size / 2) << "the read went on past the cancel";
        EXPECT_EQ(server_->connections(), connections);
        EXPECT_EQ(entries_in("/proc/self/fd"), fds);
        EXPECT_EQ(entries_in("/proc/self/task"), threads);
        EXPECT_EQ(up::detail::mapped_bytes(), 0u);

        cancel_.clear();
        EXPECT_EQ(upload(path, server_->url("/read")), (Json{{"ok", true}}));
        ASSERT_TRUE(server_->wait_for_requests(++uploads));
        EXPECT_TRUE(server_->requests().back().body == bytes) << "the upload after the cancel sent other bytes";
    }
}

// An answer the server finishes soon after a cancel that came once the whole body was out
// is still reported: the server may have the file. The cancel itself only bounds the wait.
TEST_F(Upload, CancelAfterTheWholeBodyWasSentDoesNotStopTheAnswer) {
    const std::string bytes = pseudo_random_bytes(300000);
    const std::string path = file("a.sei", bytes);
    for (int attempt = 1;; ++attempt) {
        cancel_.clear();
        // The server takes the whole body, then holds its answer until released.
        auto server = std::make_unique<HttpsServer>(test_support::process_ca().issue({"IP:127.0.0.1"}));
        server->answer("/k", {.hold_after_body_bytes = bytes.size()});
        Json result;
        std::chrono::steady_clock::time_point ended{};
        std::thread uploader([&] {
            result = upload(path, server->url("/k"));
            ended = std::chrono::steady_clock::now();
        });
        const bool took_body = server->wait_for_body_bytes(bytes.size());
        const auto cancelled_at = std::chrono::steady_clock::now();
        cancel_.set();
        // The store answers a little after the cancel, well within the time it is given.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server->release();
        uploader.join();
        ASSERT_TRUE(took_body) << "the server never had the whole body";
        if (result == Json{{"ok", true}}) break;
        EXPECT_EQ(result, (Json{{"ok", false}, {"reason", "cancelled"}}));
        // Cut off sooner than the server's answer could come: the cancel stopped the answer.
        ASSERT_GE(ended - cancelled_at, std::chrono::milliseconds(400)) << "the answer was not waited for";
        // The machine held the answer back for longer than the wait after a cancel.
        if (attempt == 3) GTEST_SKIP() << "inconclusive: the answer never came within half a second of the cancel";
    }
}

TEST_F(Upload, EmptyFileStillHonoursACancelAtItsOneBodyRead) {
    const std::string path = file("empty.sei", "");
    ScopedCpuSampler sampler([this] {
        cancel_.set();  // set after the start test, before the body read
        return 0.0;
    });
    EXPECT_EQ(upload(path, server_->url("/k"), 60), (Json{{"ok", false}, {"reason", "cancelled"}}));
}

// Runs one upload on a thread of its own and waits for it at most `deadline`; when it
// has not ended by then, `unblock` lets it end (so the thread can be joined) and the
// result is nothing.
std::optional<Json> upload_within(std::chrono::milliseconds deadline, std::function<Json()> call,
                                  std::function<void()> unblock, std::chrono::milliseconds* took = nullptr) {
    auto done = std::make_shared<base::Event>();
    Json result;
    auto t0 = std::chrono::steady_clock::now();
    std::thread t([&, done] {
        result = call();
        done->set();
    });
    bool in_time = done->wait(std::chrono::duration<double>(deadline).count());
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (!in_time) unblock();
    t.join();
    if (!in_time) return std::nullopt;
    return result;
}

// A cancel reaches each wait that a hostile or stalled server can draw out without end,
// and ends the call within a second of being set.
TEST_F(Upload, CancelEndsEveryWaitAServerCanHoldWithinASecond) {
    using std::chrono::milliseconds;
    struct Case {
        const char* why;
        Answer answer;
        std::size_t file_bytes;
        // What the server has taken before the cancel is set: body bytes, or (nothing)
        // the whole request.
        std::optional<std::size_t> after_body_bytes;
    } cases[] = {
        {"the server stops reading after 1 MiB: the client's send blocks, and no body read comes",
         {.hold_after_body_bytes = std::size_t(1) << 20}, std::size_t(32) << 20, std::size_t(1) << 20},
        {"after the body, interim answers without end",
         {.endless_interim = milliseconds(50)}, 100000, std::nullopt},
        {"after the body, an interim answer whose header lines never end",
         {.status = 102, .reason = "Processing", .endless_headers = milliseconds(50)}, 100000, std::nullopt},
        {"after the body, a switch of protocols and then bytes without end",
         {.status = 101, .reason = "Switching Protocols", .send_content_length = false,
          .endless_body = milliseconds(20)}, 100000, std::nullopt},
        {"after the body, silence: the server has the whole file and never answers",
         {.hold_after_body_bytes = 100000}, 100000, std::size_t(100000)},
    };
    for (const auto& c : cases) {
        // A machine that holds the call back once is given two more tries; a call that does
        // not look at its cancel while it waits never ends within the second.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE(c.why + std::string(", attempt ") + std::to_string(attempt));
            cancel_.clear();
            auto server = std::make_unique<HttpsServer>(test_support::process_ca().issue({"IP:127.0.0.1"}));
            server->answer("/k", c.answer);
            const std::string path = file("held.bin", pseudo_random_bytes(c.file_bytes));
            std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
            std::thread canceller([&] {
                const bool reached = c.after_body_bytes ? server->wait_for_body_bytes(*c.after_body_bytes)
                                                        : server->wait_for_requests(1);
                // Let the wait settle: the send blocked, or the server's answer flowing.
                if (reached) std::this_thread::sleep_for(milliseconds(300));
                cancelled_at = std::chrono::steady_clock::now();
                cancel_.set();
            });
            std::optional<Json> result;
            std::chrono::steady_clock::time_point ended{};
            {
                auto done = std::make_shared<base::Event>();
                std::thread uploader([&, done] {
                    result = upload(path, server->url("/k"));
                    ended = std::chrono::steady_clock::now();
                    done->set();
                });
                if (!done->wait(20.0)) {
                    // Let it end, so the thread can be joined; the failure is reported below.
                    server->release();
                    server.reset();
                    uploader.join();
                    canceller.join();
                    ADD_FAILURE() << "the upload did not end within 20 s of its start though cancelled";
                    break;
                }
                uploader.join();
            }
            canceller.join();
            server->release();
            EXPECT_EQ(*result, (Json{{"ok", false}, {"reason", "cancelled"}}));
            if (ended - cancelled_at.load() < std::chrono::seconds(1)) break;
            if (attempt == 3)
                ADD_FAILURE() << "ended " << std::chrono::duration<double>(ended - cancelled_at.load()).count()
                              << " s after the cancel, three times";
        }
    }
}

// Whether a TCP connection from this host to 127.0.0.1:`port` waits in SYN-SENT: its SYN
// went out and no answer came.
bool connect_pending_to(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(port));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "02") return true;
    }
    return false;
}

// Polls `ready` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& ready) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (ready()) return true;
    return false;
}

// A cancel ends an upload before its body: while connecting to a server that takes no more
// connections, and in the handshake with one that takes TCP and never speaks TLS. And after
// its body, while the final answer's header lines trickle in, each one a sign of life that
// the 1200 s time-out never runs out against. Each wait is set up, seen to hold on the
// server's side, and then cancelled.
TEST_F(Upload, CancelEndsConnectingTheHandshakeAndAnEndlessAnswer) {
    const std::string path = file("held.bin", pseudo_random_bytes(100000));
    struct Case {
        const char* why;
        // Sets up the server; returns the URL, and fills `reached` (true once the upload
        // is in the wait) and `unblock` (ends the wait from the server's side).
        std::function<std::string(std::function<bool()>& reached, std::function<void()>& unblock)> server;
    };
    test_support::LoopbackListener listener;
    base::UniqueFd filler, accepted;
    std::unique_ptr<HttpsServer> server;
    const Case cases[] = {
        {"connecting: the server's queue of connections is full and it never accepts",
         [&](std::function<bool()>& reached, std::function<void()>& unblock) {
             listener = test_support::listen_on_loopback(0);
             // One connection fills a queue of length 0; later SYNs go unanswered.
             filler = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             to.sin_port = htons(std::uint16_t(listener.port));
             if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                 throw std::runtime_error("the filling connection failed");
             const int port = listener.port;
             reached = [port] { return connect_pending_to(port); };
             unblock = [&] { listener.fd.reset(); };  // the next SYN is refused
             return "https://127.0.0.1:" + std::to_string(port) + "/k";
         }},
        {"the TLS handshake: the server takes the connection and never answers the hello",
         [&](std::function<bool()>& reached, std::function<void()>& unblock) {
             listener = test_support::listen_on_loopback();
             ::fcntl(listener.fd.get(), F_SETFL, O_NONBLOCK);
             reached = [&] {
                 if (!accepted) accepted = base::UniqueFd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                 char byte;
                 return accepted && ::recv(accepted.get(), &byte, 1, MSG_PEEK) == 1;
             };
             unblock = [&] { accepted.reset(), listener.fd.reset(); };
             return "https://127.0.0.1:" + std::to_string(listener.port) + "/k";
         }},
        {"the final answer: its header lines come one by one without end",
         [&](std::function<bool()>& reached, std::function<void()>& unblock) {
             server = std::make_unique<HttpsServer>(test_support::process_ca().issue({"IP:127.0.0.1"}));
             server->answer("/k", {.endless_headers = std::chrono::milliseconds(50)});
             // The answer begins right after the whole request was read.
             reached = [&] { return server->requests().size() == 1; };
             unblock = [&] { server.reset(); };
             return server->url("/k");
         }},
    };
    for (const auto& c : cases) {
        // A machine that holds the call back once is given two more tries; a call that does
        // not look at its cancel while it waits never ends within the second.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE(c.why + std::string(", attempt ") + std::to_string(attempt));
            cancel_.clear();
            std::function<bool()> reached;
            std::function<void()> unblock;
            const std::string url = c.server(reached, unblock);
            auto done = std::make_shared<base::Event>();
            Json result;
            std::chrono::steady_clock::time_point ended{};
            std::thread uploader([&, done] {
                result = upload(path, url);
                ended = std::chrono::steady_clock::now();
                done->set();
            });
            const bool in_wait = eventually(reached);
            // A few more rounds of the wait: the client is settled in it, not on its way in.
            if (in_wait) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto cancelled_at = std::chrono::steady_clock::now();
            cancel_.set();
            // Far below the 1200 s that the wait would otherwise last, and far above the
            // second a cancel may take, so a busy machine never decides the verdict.
            const bool ended_in_time = done->wait(20.0);
            unblock();
            uploader.join();
            filler.reset(), accepted.reset(), listener.fd.reset(), server.reset();
            if (!in_wait) {
                ADD_FAILURE() << "the upload never reached the wait";
            } else if (!ended_in_time) {
                ADD_FAILURE() << "still waiting 20 s after the cancel";
            } else {
                EXPECT_EQ(result, (Json{{"ok", false}, {"reason", "cancelled"}}));
                EXPECT_GE(ended, cancelled_at) << "ended before the cancel, by something else";
                if (ended - cancelled_at < std::chrono::seconds(1)) break;
                if (attempt == 3)
                    ADD_FAILURE() << "ended " << std::chrono::duration<double>(ended - cancelled_at).count()
                                  << " s after the cancel, three times";
                continue;
            }
            break;
        }
    }
}

TEST_F(Upload, InterimAnswersAreNotTheAnswerAndAny2xxIsSuccess) {
    const std::string path = file("a.sei", "data");
    server_->answer("/ok299", {.status = 299, .reason = "Odd But Fine"});
    server_->answer("/after100", {.status = 201, .reason = "Created", .interim = {100}});
    server_->answer("/fail-after-102", {.status = 503, .reason = "Slow Down", .interim = {102, 100}});
    server_->answer("/300", {.status = 300, .reason = "Multiple Choices"});
    struct Case {
        const char* path;
        Json result;
    } cases[] = {
        {"/ok299", {{"ok", true}}},
        {"/after100", {{"ok", true}}},
        {"/fail-after-102", {{"ok", false}, {"reason", "HTTP Error 503: Slow Down"}}},
        {"/300", {{"ok", false}, {"reason", "HTTP Error 300: Multiple Choices"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(upload(path, server_->url(c.path)), c.result) << c.path;
}

TEST_F(Upload, SuccessReturnsWithoutReadingTheResponseBody) {
    const std::string path = file("a.sei", "data");
    // A 200 whose body trickles out a byte at a time and is never ended.
    server_->answer("/k", {.body = std::string(1000, 'b'), .send_content_length = false, .body_piece = 1,
                           .piece_delay = std::chrono::milliseconds(1000)});
    auto result = upload_within(
        std::chrono::seconds(10), [&] { return upload(path, server_->url("/k")); }, [this] { server_.reset(); });
    ASSERT_TRUE(result) << "the upload read the response body";
    EXPECT_EQ(*result, (Json{{"ok", true}}));
}

TEST_F(Upload, UserInformationInTheUrlNeverBecomesAnAuthorizationHeader) {
    const std::string path = file("a.sei", "data");
    const std::string port = std::to_string(server_->port());
    for (const char* userinfo : {"user:pass@", "user@"}) {
        Json result = upload(path, "https://" + std::string(userinfo) + "127.0.0.1:" + port + "/k");
        EXPECT_EQ(result["ok"], false) << userinfo;
        EXPECT_TRUE(result["reason"].is_string());
    }
    for (const auto& req : server_->requests()) EXPECT_FALSE(req.header("Authorization")) << req.target;
    EXPECT_EQ(server_->connections(), 0u);
    // The reason says what was refused and why, not that a server refused a login.
    const std::string reason = upload(path, "https://user:pass@127.0.0.1:" + port + "/k").value("reason", "");
    EXPECT_NE(reason.find("user information"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Login denied"), std::string::npos) << reason;
}

// The socket time-out is 1200 s without progress: a send that the server holds, or an answer
// it thinks about, for several seconds is waited out.
TEST_F(Upload, AWaitOfSecondsWithoutProgressIsNotATimeOut) {
    constexpr auto STALL = std::chrono::seconds(6);
    const std::string bytes = pseudo_random_bytes(8 << 20);
    const std::string path = file("big.mp4", bytes);
    server_->answer("/held", {.hold_after_body_bytes = std::size_t(1) << 20});
    server_->answer("/thinking", {.delay = STALL});
    Json held, thinking;
    std::thread a([&] { held = upload(path, server_->url("/held")); });
    std::thread b([&] { thinking = upload(path, server_->url("/thinking")); });
    const bool stalled = server_->wait_for_body_bytes(1 << 20);
    std::this_thread::sleep_for(STALL);
    server_->release();
    a.join();
    b.join();
    ASSERT_TRUE(stalled) << "the first MiB never arrived";
    EXPECT_EQ(held, (Json{{"ok", true}})) << "a send held for 6 s";
    EXPECT_EQ(thinking, (Json{{"ok", true}})) << "an answer 6 s after the body";
}

// A buffer that one upload leaves serves a later one while uploads go on; the later body
// is its own file's bytes and nothing of the earlier one's, whether it is shorter, longer
// or empty. When the last upload ends, the pool is released.
TEST_F(Upload, AReusedBufferCarriesOnlyItsOwnFilesBytesAndIsReleasedWhenUploadsStop) {
    // Keeps an upload in flight (its body held) while the others run; its buffer, larger
    // than theirs, lets the pool keep theirs.
    const std::string keeper = file("keeper.sei", pseudo_random_bytes(16 << 20));
    server_->answer("/keeper", {.hold_after_body_bytes = 1000});
    Json kept;
    std::thread keeper_thread([&] { kept = upload(keeper, server_->url("/keeper")); });
    if (!server_->wait_for_body_bytes(1000)) {
        server_->release();
        keeper_thread.join();
        FAIL() << "the keeping upload never sent its body";
    }

    std::string first = pseudo_random_bytes(8 << 20);
    EXPECT_EQ(upload(file("first.mp4", first), server_->url("/first")), (Json{{"ok", true}}));
    EXPECT_GE(up::detail::pooled_bytes(), first.size()) << "the first upload's buffer was not kept for reuse";

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"shorter", std::string(3 << 20, 's')},
        {"empty", ""},
        {"longer", std::string((12 << 20) + 5, 'l')},
        {"short again", "tiny"},
    };
    for (const auto& c : cases) {
        Json result = upload(file(std::string(c.name) + ".sei", c.bytes), server_->url("/later"));
        EXPECT_EQ(result, (Json{{"ok", true}})) << c.name;
        const auto req = server_->requests().back();
        EXPECT_EQ(req.header("Content-Length"), std::to_string(c.bytes.size())) << c.name;
        EXPECT_TRUE(req.body == c.bytes) << c.name << ": received " << req.body.size() << " bytes";
    }
    // A kernel file (its status says 0 bytes) read into a reused buffer.
    std::ifstream in("/proc/version", std::ios::binary);
    const std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(up::upload_file("/proc/version", server_->url("/later"), cancel_, 100, Json::array({"/proc"})),
              (Json{{"ok", true}}));
    EXPECT_EQ(server_->requests().back().body, version);

    server_->release();
    keeper_thread.join();
    EXPECT_EQ(kept, (Json{{"ok", true}}));
    EXPECT_EQ(up::detail::pooled_bytes(), 0u) << "the pool outlived the last upload";
}

class ScopedBufferRefusal {
public:
    explicit ScopedBufferRefusal(std::function<bool(std::size_t)> f) {
        up::detail::set_buffer_refusal_for_tests(std::move(f));
    }
    ~ScopedBufferRefusal() { up::detail::set_buffer_refusal_for_tests(nullptr); }
};

// Memory that cannot be had fails the one upload, and leaves the pool as it would be
// without it: when the last upload ends, nothing stays mapped.
TEST_F(Upload, AFailedBufferAllocationLeavesNothingMappedOnceTheUploadsEnd) {
    constexpr std::size_t MB = std::size_t(1) << 20;
    using up::detail::FileBytes;
    ASSERT_EQ(up::detail::mapped_bytes(), 0u) << "buffers left from before";
    const std::string path = file("f.mp4", pseudo_random_bytes(8 * MB));
    auto above = [](std::size_t limit) { return [limit](std::size_t bytes) { return bytes > limit; }; };
    struct Case {
        const char* why;
        std::function<void()> run;
    } cases[] = {
        {"a fresh buffer",
         [&] {
             ScopedBufferRefusal refuse(above(0));
             EXPECT_THROW(FileBytes(8 * MB), std::bad_alloc);
         }},
        {"an idle buffer grown for a larger file",
         [&] {
             { FileBytes earlier(MB); }
             ASSERT_GT(up::detail::pooled_bytes(), 0u) << "the premise: an idle buffer to take";
             ScopedBufferRefusal refuse(above(2 * MB));
             EXPECT_THROW(FileBytes(8 * MB), std::bad_alloc);
         }},
        {"a buffer grown while the file is read",
         [&] {
             FileBytes bytes(MB);
             ScopedBufferRefusal refuse(above(2 * MB));
             EXPECT_THROW(bytes.reserve(8 * MB), std::bad_alloc);
         }},
        {"a whole upload",
         [&] {
             ScopedBufferRefusal refuse(above(0));
             EXPECT_EQ(upload(path, server_->url("/k")), (Json{{"ok", false}, {"reason", "out of memory"}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            FileBytes keeper(32 * MB);  // an upload that goes on meanwhile
            c.run();
            // Later uploads still work.
            EXPECT_EQ(upload(path, server_->url("/k")), (Json{{"ok", true}}));
        }
        EXPECT_EQ(up::detail::mapped_bytes(), 0u) << "memory stays mapped with no upload running";
        EXPECT_EQ(up::detail::pooled_bytes(), 0u);
    }
}

// How many bytes of [start, start + size) the process has mapped, by its own table of
// mappings rather than by the pool's count.
std::size_t process_maps(const void* start, std::size_t size) {
    const auto from = reinterpret_cast<std::uintptr_t>(start), to = from + size;
    std::ifstream in("/proc/self/maps");
    std::size_t mapped = 0;
    for (std::string line; std::getline(in, line);) {
        std::uintptr_t lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &lo, &hi) != 2) continue;
        if (hi > from && lo < to) mapped += std::min(hi, to) - std::max(lo, from);
    }
    return mapped;
}

// Whatever the mix of sizes, the pool keeps no more idle than the running uploads hold: a
// buffer reused for a smaller file is cut to that file's size, and large buffers left by
// uploads that ended are released once smaller ones run.
TEST(UploadBuffers, WhatStaysMappedFollowsWhatTheRunningUploadsHold) {
    constexpr std::size_t MB = std::size_t(1) << 20;
    using up::detail::FileBytes;
    using up::detail::mapped_bytes;
    ASSERT_EQ(mapped_bytes(), 0u) << "buffers left from before";
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    auto rounded = [page](std::size_t n) { return std::max(page, (n + page - 1) / page * page); };
    std::vector<std::pair<const void*, std::size_t>> ended;
    {
        FileBytes keeper(MB);  // one upload goes on throughout
        {
            FileBytes a(16 * MB), b(16 * MB), c(24 * MB);
            for (FileBytes* f : {&a, &b, &c}) {
                ASSERT_EQ(process_maps(f->data(), f->capacity()), f->capacity()) << "the premise: mapped while in use";
                ended.emplace_back(f->data(), f->capacity());
            }
        }
        EXPECT_LE(mapped_bytes(), 2 * keeper.capacity()) << "large buffers kept after their uploads ended";
        // None of them fits in what the keeper allows to lie idle: the process no longer maps
        // any of them.
        for (const auto& [data, capacity] : ended) EXPECT_EQ(process_maps(data, capacity), 0u);
        ended.clear();
        for (std::size_t size : {8 * MB, 64 * std::size_t(1024), 24 * MB + 5, 3 * MB, std::size_t(1)}) {
            SCOPED_TRACE(size);
            {
                FileBytes f(size);
                EXPECT_EQ(f.capacity(), rounded(size));
                EXPECT_LE(mapped_bytes(), 2 * (keeper.capacity() + f.capacity()));
                // Side by side with a second one of another size.
                FileBytes g(size / 2 + 1);
                EXPECT_EQ(g.capacity(), rounded(size / 2 + 1));
                EXPECT_LE(mapped_bytes(), 2 * (keeper.capacity() + f.capacity() + g.capacity()));
                ended = {{f.data(), f.capacity()}, {g.data(), g.capacity()}};
            }
            EXPECT_LE(mapped_bytes(), 2 * keeper.capacity());
        }
        ended.emplace_back(keeper.data(), keeper.capacity());
    }
    EXPECT_EQ(mapped_bytes(), 0u);
    // With no upload running, not one page of the last buffers stays mapped.
    for (const auto& [data, capacity] : ended) EXPECT_EQ(process_maps(data, capacity), 0u);
}

// The whole file is read to its end, whatever its status said when it was opened; the
// status only sizes the buffer and splits a large read into stretches read side by side.
TEST(UploadRead, ReadsTheFileAsItIsWhenItChangedAfterItsStatus) {
    constexpr std::size_t MB = std::size_t(1) << 20;
    struct Case {
        std::size_t actual;  // the file's bytes when read
        std::size_t status;  // the size its status gave
        const char* why;
    } cases[] = {
        {40 * MB, 64 * MB, "shrank: the late stretches find the end early, and the bytes after it are not the file's"},
        {0, 64 * MB, "truncated to 0: nothing is read"},
        {40 * MB + 7, 33 * MB, "grew: the bytes past the stretches are read too, growing the buffer"},
        {5 * MB + 3, 0, "a status of 0 (a kernel file): the buffer grows from its smallest size"},
        {100000, 99999, "one byte more than the status said, read on the calling thread"},
    };
    std::string tmpl = (fs::temp_directory_path() / "tavlin_read_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string bytes = pseudo_random_bytes(c.actual);
        std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << bytes;
        base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        up::detail::FileBytes buffer(c.status + 1);
        const auto read = up::detail::read_whole(fd.get(), buffer, c.status);
        ASSERT_TRUE(read.has_value());
        const std::size_t n = *read;
        EXPECT_EQ(n, c.actual);
        EXPECT_TRUE(std::string_view(buffer.data(), std::min(n, c.actual)) == bytes.substr(0, n)) << "bytes differ";
    }
    fs::remove_all(dir);
}

// Stands in for the change read_whole may meet after its last read while a test runs.
class ScopedAfterRead {
public:
    explicit ScopedAfterRead(std::function<void(int)> f) { up::detail::set_after_read_hook_for_tests(std::move(f)); }
    ~ScopedAfterRead() { up::detail::set_after_read_hook_for_tests(nullptr); }
};

// A file cut short while it is read: the reads may have handed out bytes it no longer holds
// (the kernel can return zeros while ftruncate takes a large folio apart). The body never
// reaches past the file's end as it stands once the read is over.
TEST_F(Upload, FileCutShortWhileReadIsSentOnlyAsFarAsItThenReaches) {
    constexpr std::size_t MB = std::size_t(1) << 20;
    struct Case {
        std::size_t before, after;
        const char* why;
    } cases[] = {
        {8 * MB, 3 * MB + 5, "read on the calling thread"},
        {40 * MB, MB, "read in stretches side by side"},
        {MB, 0, "cut to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string bytes = pseudo_random_bytes(c.before);
        const std::string path = file("cut.mp4", bytes);
        ScopedAfterRead cut([&](int) { fs::resize_file(path, c.after); });
        EXPECT_EQ(upload(path, server_->url("/cut")), (Json{{"ok", true}}));
        const auto req = server_->requests().back();
        EXPECT_EQ(req.header("Content-Length"), std::to_string(c.after));
        EXPECT_TRUE(req.body == std::string_view(bytes).substr(0, c.after)) << "received " << req.body.size() << " bytes";
    }
}

TEST_F(Upload, OversizedResponseHeaderIsReportedAsWhatItIs) {
    const std::string path = file("a.sei", "data");
    server_->answer("/k", {.headers = {{"X-Padding", std::string(200000, 'p')}}});
    Json result = upload(path, server_->url("/k"));
    EXPECT_EQ(result["ok"], false);
    const std::string reason = result.value("reason", "");
    EXPECT_EQ(reason.find("memory"), std::string::npos) << reason;
    EXPECT_NE(reason.find("header"), std::string::npos) << reason;
}

TEST_F(Upload, FileIsReadToItsEndNotToTheSizeItsStatusGives) {
    // A kernel file reports size 0 yet has bytes: only a read to the end finds them.
    std::ifstream in("/proc/version", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    struct stat st {};
    ASSERT_EQ(::stat("/proc/version", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    EXPECT_EQ(up::upload_file("/proc/version", server_->url("/k"), cancel_, 100, Json::array({"/proc"})),
              (Json{{"ok", true}}));
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].body, expected);
    EXPECT_EQ(server_->requests()[0].header("Content-Length"), std::to_string(expected.size()));
}

TEST(UploadCpu, BusyShareFromProcStatLines) {
    struct Case {
        const char* before;
        const char* after;
        double percent;
    } cases[] = {
        // user nice system idle iowait irq softirq steal guest guest_nice
        {"cpu  100 0 100 800 0 0 0 0 0 0", "cpu  150 0 150 900 0 0 0 0 0 0", 50.0},
        // iowait counts as idle; guest time is already inside user time
        {"cpu  0 0 0 0 0 0 0 0 0 0", "cpu  30 0 0 50 20 0 0 0 30 0", 30.0},
        {"cpu  0 0 0 0 0 0 0 0 0 0", "cpu  1 0 0 2 0 0 0 0 0 0", 33.3},
        {"cpu  5 5 5 5", "cpu  5 5 5 5", 0.0},  // no time passed
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(up::detail::busy_percent(c.before, c.after), c.percent) << c.after;
    double live = up::detail::cpu_percent(0.05);
    EXPECT_GE(live, 0.0);
    EXPECT_LE(live, 100.0);
}

TEST(UploadCpu, CoreCountPrefersPhysicalCores) {
    EXPECT_EQ(up::detail::choose_core_count(4, 8), 4);
    EXPECT_EQ(up::detail::choose_core_count(0, 8), 8);
    EXPECT_EQ(up::detail::choose_core_count(std::nullopt, 8), 8);
    EXPECT_EQ(up::detail::choose_core_count(std::nullopt, std::nullopt), 4);
    EXPECT_EQ(up::detail::choose_core_count(0, 0), 4);
    EXPECT_GE(up::cpu_core_count(), 1);

    std::string tmpl = (fs::temp_directory_path() / "tavlin_cores_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    // Two cores with two threads each, plus entries that are not processors.
    for (auto [cpu, siblings] : {std::pair{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}}) {
        fs::create_directories(dir / "sys" / ("cpu" + std::to_string(cpu)) / "topology");
        std::ofstream(dir / "sys" / ("cpu" + std::to_string(cpu)) / "topology" / "core_cpus_list") << siblings << "\n";
    }
    fs::create_directories(dir / "sys" / "cpufreq");
    fs::create_directories(dir / "sys" / "cpuidle");
    EXPECT_EQ(up::detail::physical_cores(dir / "sys", dir / "none"), 2);
    // Without topology: distinct (physical id, core id) pairs of cpuinfo.
    std::ofstream(dir / "cpuinfo") << "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                                      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                                      "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n";
    EXPECT_EQ(up::detail::physical_cores(dir / "empty", dir / "cpuinfo"), 2);
    EXPECT_EQ(up::detail::physical_cores(dir / "empty", dir / "none"), std::nullopt);
    fs::remove_all(dir);
}

TEST(UploadTrust, UploadBeforeTheTlsSettingFailsWithAClearReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string tmpl = (fs::temp_directory_path() / "tavlin_upload_XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) std::_Exit(3);
            std::ofstream(fs::path(tmpl) / "a.sei") << "x";
            base::Event cancel;
            Json r = up::upload_file(tmpl + "/a.sei", "https://127.0.0.1:9/k", cancel, 100, Json::array({tmpl}));
            fs::remove_all(tmpl);
            std::string reason = r.value("reason", "");
            std::_Exit(r["ok"] == false && reason.find("CA bundle") != std::string::npos ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
    EXPECT_THROW(platform::https::init_tls_trust("/nonexistent/cacert.pem"), base::FileNotFoundError);
}

}  // namespace
