// The update check's two-second budget is absolute: a server that keeps the opening busy
// (header lines dripping, redirect after redirect, headers without end) cannot hold the
// check past it; and the body loop's own rules (limit + 1, time left, a late final read).
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstring>
#include <future>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/rerun.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;
namespace in = core::update::updater::detail;
using std::chrono::milliseconds;

class UpdateBudget : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        core::update::change_seams([&](auto& s) { s.machine = "x86_64"; });
    }
};

struct Timed {
    double seconds = 0;
    bool returned_nothing = false;  // check returned (no update) rather than raised
    std::string error;              // what it raised
    bool gave_up = false;           // the server had to be stopped to end it
};

// Runs check on a thread of its own. Should it still run after `give_up`, the server is
// stopped (its connections closed) so the check ends and the test reports it instead of
// hanging.
Timed timed_check(std::optional<UpdateServer>& server, std::chrono::seconds give_up) {
    std::promise<Timed> done;
    auto result = done.get_future();
    std::thread worker([&done] {
        Timed t;
        const auto start = std::chrono::steady_clock::now();
        try {
            t.returned_nothing = !up::check("1.0.0");
        } catch (const std::exception& e) {
            t.error = base::describe_error(e);
        }
        t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done.set_value(t);
    });
    bool gave_up = false;
    if (result.wait_for(give_up) != std::future_status::ready) {
        gave_up = true;
        server.reset();
    }
    Timed t = result.get();
    worker.join();
    t.gave_up = gave_up;
    return t;
}

TEST_F(UpdateBudget, ASlowServerCannotHoldTheCheckPastItsBudget) {
    REQUIRE_TEST_KEY();
    const std::string manifest = R"({"sequence": 1, "platforms": {}})";
    test_support::Answer drip;  // one header line a second, ten of them
    drip.body = manifest;
    drip.header_delay = milliseconds(1000);
    for (int i = 0; i < 8; ++i) drip.headers.emplace_back("X-Drip-" + std::to_string(i), "x");
    test_support::Answer endless;  // header lines at a steady pace, never a blank line
    endless.endless_headers = milliseconds(300);

    struct Row {
        const char* why;
        std::function<void(UpdateServer&)> serve;
        bool signature_only;  // the manifest arrives; only the signature is slow
    };
    const std::vector<Row> rows = {
        {"manifest headers dripping", [&](UpdateServer& s) { s.answer("/tavlin-manifest.json", drip); }, false},
        {"manifest headers without end", [&](UpdateServer& s) { s.answer("/tavlin-manifest.json", endless); }, false},
        {"ten redirects answered 1.5 s apart",
         [&](UpdateServer& s) {
             for (int hop = 0; hop < 10; ++hop) {
                 test_support::Answer a;
                 a.status = 302;
                 a.reason = "Found";
                 a.delay = milliseconds(1500);
                 a.headers = {{"Location", "/hop" + std::to_string(hop + 1)}};
                 s.answer(hop == 0 ? "/tavlin-manifest.json" : "/hop" + std::to_string(hop), a);
             }
             s.answer("/hop10", manifest);
         },
         false},
        {"signature headers dripping",
         [&](UpdateServer& s) {
             s.answer("/tavlin-manifest.json", manifest);
             test_support::Answer sig = drip;
             sig.body = sign(manifest);
             s.answer("/tavlin-manifest.json.sig", sig);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove(data_dir() / "startup.log");
        std::optional<UpdateServer> server(std::in_place);
        ScopedEnv url("TAVLIN_UPDATE_URL", server->url());
        row.serve(*server);
        const Timed t = timed_check(server, std::chrono::seconds(25));
        EXPECT_FALSE(t.gave_up) << "the check was still running after 25 s";
        EXPECT_LT(t.seconds, 2.5);
        if (row.signature_only) {
            EXPECT_TRUE(t.returned_nothing) << t.error;
            EXPECT_NE(log_text().find("update manifest signature could not be fetched/decoded (TimeoutError('timed out'))"),
                      std::string::npos)
                << log_text();
        } else {
            EXPECT_EQ(t.error, "TimeoutError('timed out')");
        }
    }
}

// A reader standing in for the response: what each read was asked, and what it answers.
struct FakeBody {
    std::vector<std::size_t> asked;
    std::vector<double> timeouts;
    std::function<std::string(std::size_t call, std::size_t max_bytes)> answer;

    in::ReadBody reader() {
        return [this](std::size_t max_bytes, double timeout) {
            asked.push_back(max_bytes);
            timeouts.push_back(timeout);
            return answer(asked.size() - 1, max_bytes);
        };
    }
};

// What the resolver test's own process reports through its exit status.
enum SilentResolverRun : int {
    CHECK_ENDED_IN_TIME = 30,  // not 0: a child that ran no test at all must not pass for one
    NO_PRIVATE_NAMESPACES = 77,
    NO_SILENT_RESOLVER = 20,
    CHECK_RETURNED = 21,
    CHECK_RAISED_OTHER = 22,
    CHECK_TOOK_TOO_LONG = 23,
    LEAKED = 24,
};

// Set (to the resolv.conf to use) when the test runs as its own process.
constexpr const char* SILENT_RESOLVER_RUN = "TAVLIN_TEST_SILENT_RESOLVER_CONF";

// In a network and mount namespace of its own, whose /etc/resolv.conf names a server on
// the loopback that takes queries and never answers: the check, then (sanitizer builds)
// a leak check once the lookup thread left behind has given up.
SilentResolverRun run_against_silent_resolver(const char* resolv_conf, double lookup_seconds) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return NO_PRIVATE_NAMESPACES;
    const base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return NO_PRIVATE_NAMESPACES;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return NO_PRIVATE_NAMESPACES;
    // Bound and never read: the queries queue and nothing answers, as behind a firewall
    // that drops DNS (a closed port would answer at once with an ICMP error).
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) return NO_SILENT_RESOLVER;

    ScopedEnv url("TAVLIN_UPDATE_URL", "https://updates.tavlin.test");
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)up::check("1.0.0");
        return CHECK_RETURNED;
    } catch (const base::TimeoutError&) {
    } catch (...) {
        return CHECK_RAISED_OTHER;
    }
    // Joining the lookup would take its whole wait; the budget is 2 s.
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(lookup_seconds - 1.0))
        return CHECK_TOOK_TOO_LONG;
    // The lookup thread gives up on its own and frees what it held, after the transfer
    // that started it is gone.
    std::this_thread::sleep_until(start + std::chrono::duration<double>(lookup_seconds + 2.0));
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) return LEAKED;
#endif
    return CHECK_ENDED_IN_TIME;
}

TEST_F(UpdateBudget, AResolverThatNeverAnswersCannotHoldTheCheckPastItsBudget) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network and mount namespace";
    // One try of five seconds: long enough that waiting for the lookup shows, short enough
    // that the lookup left behind ends while the test still runs.
    const double lookup_seconds = 5.0;
    if (const char* resolv_conf = std::getenv(SILENT_RESOLVER_RUN)) {
        const int code = run_against_silent_resolver(resolv_conf, lookup_seconds);
        std::error_code ec;
        fs::remove_all(root_, ec);
        ::_exit(code);
    }

    // The test runs again as a process of its own: the namespaces need a process with one
    // thread, and the leak check one whose memory no thread of other tests still holds.
    write_file(root_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto r = base::process::run(
        test_support::rerun_argv({std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                                 {{SILENT_RESOLVER_RUN, (root_ / "resolv.conf").string()}}),
        {.timeout_seconds = 120});
    ASSERT_FALSE(r.timed_out) << "the check against a silent resolver was still running after 120 s";
    if (r.exit_code == NO_PRIVATE_NAMESPACES) GTEST_SKIP() << "no private network or mount namespace here";
    EXPECT_NE(r.exit_code, NO_SILENT_RESOLVER) << "could not bind the silent resolver's port";
    EXPECT_NE(r.exit_code, CHECK_RETURNED) << "the check returned without an answer from the resolver";
    EXPECT_NE(r.exit_code, CHECK_RAISED_OTHER) << "the check raised something other than a time-out";
    EXPECT_NE(r.exit_code, CHECK_TOOK_TOO_LONG) << "the check waited for the resolver instead of ending with its budget";
    EXPECT_NE(r.exit_code, LEAKED) << "the lookup left behind leaked:\n" << r.err;
    EXPECT_EQ(r.exit_code, CHECK_ENDED_IN_TIME) << r.out << r.err;
}

TEST_F(UpdateBudget, TheBodyLoopAsksForLimitPlusOneWaitsNoLongerThanTheTimeLeftAndFailsALateEnd) {
    const auto soon = [](double seconds) {
        return in::Clock::now() + std::chrono::duration_cast<in::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    {
        SCOPED_TRACE("no read asks beyond limit + 1 bytes in all");
        FakeBody body;
        body.answer = [](std::size_t, std::size_t max_bytes) { return std::string(std::min<std::size_t>(4, max_bytes), 'x'); };
        try {
            in::read_limited(body.reader(), 10, soon(5), 2.0);
            ADD_FAILURE() << "no error";
        } catch (const up::UpdateError& e) {
            EXPECT_STREQ(e.what(), "update fetch exceeded its 10-byte limit");
        }
        EXPECT_EQ(body.asked, (std::vector<std::size_t>{11, 7, 3}));

        FakeBody big;
        big.answer = [](std::size_t call, std::size_t) { return call == 0 ? std::string(100, 'x') : std::string(); };
        EXPECT_EQ(in::read_limited(big.reader(), 1048576, soon(5), 2.0).size(), 100u);
        EXPECT_EQ(big.asked, (std::vector<std::size_t>{65536, 65536}));  // the chunk, far below the limit
    }
    {
        SCOPED_TRACE("each read waits the smaller of the idle time-out and the time left");
        FakeBody body;
        body.answer = [](std::size_t call, std::size_t) { return call == 0 ? std::string("ab") : std::string(); };
        EXPECT_EQ(in::read_limited(body.reader(), 10, soon(0.4), 2.0), "ab");
        ASSERT_EQ(body.timeouts.size(), 2u);
        for (double t : body.timeouts) {
            EXPECT_GT(t, 0.0);
            EXPECT_LE(t, 0.4);
        }
        FakeBody idle;
        idle.answer = body.answer;
        in::read_limited(idle.reader(), 10, soon(5), 0.25);
        EXPECT_EQ(idle.timeouts, (std::vector<double>{0.25, 0.25}));
    }
    {
        SCOPED_TRACE("an end of body that arrives after the deadline still fails");
        const auto deadline = soon(0.1);
        FakeBody body;
        body.answer = [deadline](std::size_t call, std::size_t) {
            if (call == 0) return std::string("ab");
            std::this_thread::sleep_until(deadline + milliseconds(20));  // a slow server's last read
            return std::string();
        };
        try {
            in::read_limited(body.reader(), 10, deadline, 2.0);
            ADD_FAILURE() << "no error";
        } catch (const up::UpdateError& e) {
            EXPECT_STREQ(e.what(), "update fetch exceeded its total deadline");
        }
        EXPECT_EQ(body.asked.size(), 2u);
    }
}

}  // namespace
