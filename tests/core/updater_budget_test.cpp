// The update check's two-second budget is absolute: a server that keeps the opening busy
// (header lines dripping, redirect after redirect, headers without end) cannot hold the
// check past it; and the body loop's own rules (limit + 1, time left, a late final read).
#include <future>

#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::updater;
namespace in = core::updater::internal;
using std::chrono::milliseconds;

class UpdateBudget : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        in::set_machine_for_tests("x86_64");
    }
};

struct Timed {
    double seconds = 0;
    std::string error;     // what it raised; empty when it returned
    bool gave_up = false;  // the server had to be stopped to end it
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
            (void)up::check("1.0.0");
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
            EXPECT_EQ(t.error, "UpdateError('update manifest refused')");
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
