// The script bridge in a real WebKitGTK window under Xvfb: page script calls
// window.tavlin.api.<method>(...) and gets a promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "kit/bridge_protocol.h"
#include "kit/internal/call_pool.h"
#include "kit/kit.h"
#include "kit/log.h"
#include "kit/page_server.h"
#include "support/kit_display.h"

namespace {

using testsupport::eval_until;
using testsupport::kit_run;
using testsupport::RecordingBridge;
using testsupport::wait_until;

constexpr const char* TEST_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title>
<script>
  sessionStorage.ready = String(Number(sessionStorage.ready || 0));
  window.addEventListener('tavlinready', function () {
    sessionStorage.ready = String(Number(sessionStorage.ready) + 1);
  });
  // Runs a bridge call and keeps its outcome in window.results[key].
  window.results = {};
  window.run = function (key, promise) {
    promise.then(function (v) { window.results[key] = {ok: v}; },
                 function (e) { window.results[key] = {err: {name: e.name, message: e.message,
                                                             stack: e.stack, isError: e instanceof Error}}; });
    return 0;
  };
</script></head><body><p>bridge test</p></body></html>
)HTML";

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLIN_REQUIRE_DISPLAY();
        kit_ = kit::make_gtk_kit();
        dir_ = testsupport::kit_temp_dir("bridge");
        std::ofstream(dir_ / "index.html") << TEST_PAGE;
        bridge_ = std::make_shared<RecordingBridge>();
    }

    std::shared_ptr<kit::Window> open_page() {
        kit::WindowOptions o;
        o.title = "bridge test";
        o.url = (dir_ / "index.html").string();
        o.js_api = bridge_;
        o.width = 400;
        o.height = 300;
        auto window = kit_->create_window(o);
        EXPECT_EQ(eval_until(*window, "window.tavlin ? true : null"), true);
        return window;
    }

    base::Json result(kit::Window& w, const std::string& key) {
        return eval_until(w, "window.results[" + base::json::dump(key) + "] || null");
    }

    std::shared_ptr<kit::Kit> kit_;
    std::filesystem::path dir_;
    std::shared_ptr<RecordingBridge> bridge_;
};

TEST_F(Bridge, CallRoundTripsJsonKeepingIntegersFloatsNestingAndText) {
    kit_run(*kit_, [&] {
        auto w = open_page();
        EXPECT_EQ(w->get_current_url().rfind("http://127.0.0.1:", 0), 0u) << w->get_current_url();
        EXPECT_EQ(w->evaluate_js("Object.keys(window.tavlin.api).join(',')"), "echo,fail,wait_release,release,count");
        // Evaluation asked for on the main thread itself turns the loop until it is answered.
        kit_->run_on_main([&] { EXPECT_EQ(w->evaluate_js("6 * 7"), 42); });
        EXPECT_EQ(w->evaluate_js("({a: [1.5, 'x'], b: undefined})"), base::json::parse(R"({"a": [1.5, "x"]})"));
        EXPECT_THROW(w->evaluate_js("throw new Error('boom')"), base::RuntimeError);
        w->evaluate_js(R"(run('echo', tavlin.api.echo(7, 2.5, -0.125, {"a": {"b": [1, "x", null, true]}},
                          "ñ€😀\n\"q\"", undefined)))");
        base::Json r = result(*w, "echo");
        ASSERT_TRUE(r.contains("ok")) << r.dump();

        ASSERT_EQ(bridge_->echo_args().size(), 1u);
        const base::Json args = bridge_->echo_args()[0];
        ASSERT_EQ(args.size(), 6u) << args.dump();
        EXPECT_TRUE(args[0].is_number_integer());
        EXPECT_EQ(args[0], 7);
        EXPECT_TRUE(args[1].is_number_float());
        EXPECT_EQ(args[1], 2.5);
        EXPECT_EQ(args[2], -0.125);
        EXPECT_EQ(args[3], base::json::parse(R"({"a": {"b": [1, "x", null, true]}})"));
        EXPECT_EQ(args[4], "ñ€😀\n\"q\"");
        EXPECT_TRUE(args[5].is_null());  // undefined arrives as null, keeping the position

        // Back in the page: the result with its nesting and text intact.
        EXPECT_EQ(r["ok"]["args"], args);
        EXPECT_EQ(r["ok"]["int"], 5);
        EXPECT_EQ(r["ok"]["text"], "ß€😀");
        EXPECT_EQ(w->evaluate_js("window.results.echo.ok.text.length"), 4);  // 😀 is two UTF-16 units
    });
}

TEST_F(Bridge, AnErrorRejectsWithMessageNameAndStackAndIsLogged) {
    std::mutex mutex;
    std::vector<kit::LogRecord> errors;
    std::string stack;
    auto id = kit::logger().add_handler([&](const kit::LogRecord& r) {
        std::lock_guard lock(mutex);
        if (r.level == kit::Level::Error) errors.push_back(r);
    });
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("run('fail', tavlin.api.fail())");
        base::Json r = result(*w, "fail");
        ASSERT_TRUE(r.contains("err")) << r.dump();
        EXPECT_EQ(r["err"]["name"], "ValueError");
        EXPECT_EQ(r["err"]["message"], "broken ünïcode value");
        EXPECT_TRUE(r["err"]["isError"].get<bool>());
        stack = r["err"]["stack"].get<std::string>();
        EXPECT_NE(stack.find("fail"), std::string::npos) << stack;

        // A name the bridge does not offer never reaches it.
        w->evaluate_js(R"(run('bogus', window.webkit.messageHandlers.tavlin.postMessage("x\n{}")))");
        EXPECT_TRUE(result(*w, "bogus").contains("err"));
    });
    kit::logger().remove_handler(id);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].message.find("ValueError('broken ünïcode value')"), std::string::npos) << errors[0].message;
    // The log carries the call-stack description the page got.
    EXPECT_EQ(errors[0].error, stack);
    EXPECT_EQ(bridge_->calls_of("fail"), 1);
}

// Answers with the numbers that JSON has no words for.
class NonFinite : public RecordingBridge {
public:
    std::vector<std::string> methods() const override { return {"stats"}; }
    base::Json call(std::string_view, const base::Json&) override {
        return base::Json{{"percent", std::numeric_limits<double>::quiet_NaN()},
                          {"a", std::numeric_limits<double>::infinity()},
                          {"b", -std::numeric_limits<double>::infinity()},
                          {"nested", {1.5, std::numeric_limits<double>::quiet_NaN()}}};
    }
};

TEST_F(Bridge, NaNAndInfinitiesInAResultReachThePageAsNumbers) {
    bridge_ = std::make_shared<NonFinite>();
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("run('stats', tavlin.api.stats())");
        base::Json r = result(*w, "stats");
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        EXPECT_EQ(w->evaluate_js(R"((function (v) {
            return [Number.isNaN(v.percent), v.a === Infinity, v.b === -Infinity,
                    v.nested[0] === 1.5, Number.isNaN(v.nested[1]), Object.keys(v).join(',')];
          })(window.results.stats.ok))"),
                  base::json::parse(R"([true, true, true, true, true, "percent,a,b,nested"])"));
    });
}

// Answers past the size at which the kit hands them over by script: a tree with every
// kind of text a page script must read back as sent (quotes, backslashes, line breaks,
// characters outside ASCII, bytes that are not UTF-8, text that would end a script call and
// run one of its own, a "__proto__" key, NaN), and lists handed over item by item, which
// reach the page in pieces: one whose items hold a "__proto__" key, one whose items do not.
class LargeAnswers : public RecordingBridge {
public:
    static constexpr int ITEMS = 30000;

    std::vector<std::string> methods() const override { return {"tree", "listed", "plain", "broken"}; }

    static base::Json item(int i, bool proto_key) {
        base::Json item = base::Json::object();
        item["name"] = "it's \"q\" \\ back\\slash\n</script> \xC3\xA9 \xF0\x9F\x98\x80 \xFF "
                       "'); window.ran = 1; (' \"}); window.ran = 2; ({\" \xE2\x80\xA8 #" +
                       std::to_string(i);
        if (proto_key) item["__proto__"] = {{"polluted", true}};
        item["n"] = i;
        item["f"] = i + 0.5;
        return item;
    }
    static base::Json items(bool proto_key) {
        base::Json list = base::Json::array();
        for (int i = 0; i < ITEMS; ++i) list.push_back(item(i, proto_key));
        return list;
    }

    base::Json call(std::string_view method, const base::Json&) override {
        if (method == "listed" || method == "plain") return items(method == "listed");
        if (method == "broken") throw base::ValueError("the drive went away");
        return base::Json{{"items", items(true)}, {"odd", {std::numeric_limits<double>::quiet_NaN(), 1.5}}};
    }
    // "broken" fails after most of its list went ahead.
    bool call_to_list(std::string_view method, const base::Json&, ListOut& out) override {
        if (method == "tree") return false;
        for (int i = 0; i < ITEMS; ++i) out.push_back(item(i, method == "listed"));
        if (method == "broken") throw base::ValueError("the drive went away");
        return true;
    }
};

TEST_F(Bridge, LargeAnswersReachThePageAsTheBridgeGaveThem) {
    auto bridge = std::make_shared<LargeAnswers>();
    bridge_ = bridge;
    const base::Json listed = LargeAnswers::items(true), plain = LargeAnswers::items(false);
    ASSERT_GT(base::json::dump(plain).size(), 3 * kit::bridge_protocol::SCRIPT_ANSWER_FROM);
    kit_run(*kit_, [&] {
        auto w = open_page();
        // Both lists at once, so their pieces travel side by side.
        w->evaluate_js("run('tree', tavlin.api.tree()); run('listed', tavlin.api.listed()); "
                       "run('plain', tavlin.api.plain())");
        // Read back through JSON.stringify, which keeps a lone surrogate (a byte that is no
        // UTF-8) as its escape.
        auto page_value = [&](const std::string& expression) {
            return base::json::parse(w->evaluate_js("JSON.stringify(" + expression + ")").get<std::string>());
        };
        for (const char* key : {"tree", "listed", "plain"}) {
            base::Json outcome = result(*w, key);
            ASSERT_TRUE(outcome.contains("ok")) << key << ": " << outcome.dump().substr(0, 500);
        }
        EXPECT_TRUE(page_value("window.results.tree.ok.items") == listed);
        EXPECT_TRUE(page_value("window.results.listed.ok") == listed);
        EXPECT_TRUE(page_value("window.results.plain.ok") == plain);
        // NaN still comes back in its place; "__proto__" is a key as JSON.parse reads it; no
        // text of a name ran as script.
        EXPECT_EQ(w->evaluate_js(R"((function (r) {
            var v = r.tree.ok, l = r.listed.ok, p = r.plain.ok;
            return [Number.isNaN(v.odd[0]), v.odd[1], Object.getPrototypeOf(v.items[0]) === Object.prototype,
                    Object.keys(v.items[0]).join(','), Object.keys(l[29999]).join(','),
                    Object.getPrototypeOf(l[5000]) === Object.prototype, Array.isArray(l),
                    Object.getPrototypeOf(p[27000]) === Object.prototype, Object.keys(p[0]).join(','),
                    'ran' in window, ({}).polluted === undefined];
          })(window.results))"),
                  base::json::parse(R"([true, 1.5, true, "name,__proto__,n,f", "name,__proto__,n,f",
                                        true, true, true, "name,n,f", false, true])"));
    });
}

TEST_F(Bridge, AListThatFailsAfterItsFirstPiecesRejectsAndLeavesNothingBehind) {
    auto bridge = std::make_shared<LargeAnswers>();
    bridge_ = bridge;
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("run('broken', tavlin.api.broken())");
        base::Json broken = result(*w, "broken");
        ASSERT_TRUE(broken.contains("err")) << broken.dump().substr(0, 500);
        EXPECT_EQ(broken["err"]["name"], "ValueError");
        EXPECT_EQ(broken["err"]["message"], "the drive went away");
        // The next list is whole and only itself: no piece of the failed one joins it.
        w->evaluate_js("run('plain', tavlin.api.plain())");
        ASSERT_TRUE(result(*w, "plain").contains("ok"));
        EXPECT_EQ(w->evaluate_js("window.results.plain.ok.length"), LargeAnswers::ITEMS);
        EXPECT_EQ(w->evaluate_js("window.results.plain.ok[0].n + window.results.plain.ok[29999].n"), 29999);
    });
}

// A list that never ends, as a walk faster than the page would look to it.
class EndlessList : public RecordingBridge {
public:
    std::vector<std::string> methods() const override { return {"endless", "count"}; }
    static base::Json item(long i) {
        return base::Json{{"path", "/media/drive/TeslaCam/RecentClips/" + std::to_string(1000000 + i) + ".mp4"}};
    }
    bool call_to_list(std::string_view method, const base::Json&, ListOut& out) override {
        if (method != "endless") return false;
        started = true;
        try {
            for (long i = 0;; ++i) {
                out.push_back(item(i));
                pushed = i + 1;
            }
        } catch (...) {
            stopped = true;
            throw;
        }
    }
    std::atomic<bool> started{false}, stopped{false};
    std::atomic<long> pushed{0};
};

// The list waits for the page once a few pieces are on their way, instead of piling its
// answer up in the program; and when the page is gone, the list learns so from the next
// item it hands over, instead of going on for nobody.
TEST_F(Bridge, AListWaitsForItsPageAndStopsOnceThePageIsGone) {
    auto bridge = std::make_shared<EndlessList>();
    bridge_ = bridge;
    const long per_piece =
        static_cast<long>(kit::bridge_protocol::SCRIPT_ANSWER_FROM / (base::json::dump(EndlessList::item(0)).size() + 2)) + 1;
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("run('endless', tavlin.api.endless())");
        // Pieces reach the page while the method still runs.
        ASSERT_TRUE(wait_until([&] { return bridge->pushed > 10 * per_piece; }));
        EXPECT_FALSE(bridge->stopped);
        // With the main thread held, no piece reaches the page: the list gets a few ahead at most.
        long at_start = 0, at_end = 0;
        kit_->run_on_main([&] {
            at_start = bridge->pushed;
            std::this_thread::sleep_for(std::chrono::seconds(2));
            at_end = bridge->pushed;
        });
        EXPECT_LE(at_end - at_start, 4 * per_piece);
        w->evaluate_js("location.reload(); 0");
        EXPECT_TRUE(wait_until([&] { return bridge->stopped.load(); }));
        EXPECT_EQ(eval_until(*w, "sessionStorage.ready === '2' ? 2 : null"), 2);
        w->evaluate_js("run('after', tavlin.api.count())");
        EXPECT_EQ(result(*w, "after")["ok"], 1);
    });
}

TEST_F(Bridge, CallsRunAtTheSameTimeOneBlockedOneAnswering) {
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("run('wait', tavlin.api.wait_release())");
        ASSERT_TRUE(wait_until([&] { return bridge_->waiting(); }));
        w->evaluate_js("run('echo', tavlin.api.echo('while blocked'))");
        EXPECT_TRUE(result(*w, "echo").contains("ok"));
        EXPECT_TRUE(w->evaluate_js("window.results.wait || null").is_null());
        w->evaluate_js("run('release', tavlin.api.release())");
        EXPECT_EQ(result(*w, "wait")["ok"], "released");
    });
}

// A bridge whose calls run in the four lanes: walks, uploads and waits that block until
// released, and quick calls.
class Laned : public RecordingBridge {
public:
    std::vector<std::string> methods() const override { return {"count", "walk", "upload", "wait", "release"}; }
    Lane lane(std::string_view method) const override {
        if (method == "walk") return Lane::Walk;
        if (method == "upload") return Lane::Transfer;
        if (method == "wait") return Lane::Wait;
        return Lane::Quick;
    }
    base::Json call(std::string_view method, const base::Json&) override {
        std::unique_lock lock(mutex_);
        if (method == "count") return ++count_;
        if (method == "release") {
            released_ = true;
            cv_.notify_all();
            return true;
        }
        ++started_[std::string(method)];
        ++running_[std::string(method)];
        cv_.wait(lock, [&] { return released_; });
        --running_[std::string(method)];
        return "released";
    }
    int running(const std::string& method) {
        std::lock_guard lock(mutex_);
        return running_[method];
    }
    int started(const std::string& method) {
        std::lock_guard lock(mutex_);
        return started_[method];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int count_ = 0;
    std::map<std::string, int> running_, started_;
};

TEST_F(Bridge, ACallWithNoThreadToRunOnFailsAloneAndTheWindowGoesOn) {
    // As at the user's thread limit: every thread start fails. The waits holding the lane's
    // idle workers block; the first wait that needs a new thread is the one refused.
    auto laned = std::make_shared<Laned>();
    bridge_ = laned;
    auto& pool = kit::detail::bridge_call_pool(kit::Bridge::Lane::Wait);
    pool.set_thread_starter([](std::function<void()>) {
        throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    });
    struct Restore {
        kit::detail::CallPool& pool;
        ~Restore() { pool.set_thread_starter(kit::detail::std_thread_starter()); }
    } restore{pool};
    kit_run(*kit_, [&] {
        auto w = open_page();
        int held = 0;
        std::string refused;
        for (int i = 0; i < 300 && refused.empty(); ++i) {
            std::string key = "w" + std::to_string(i);
            w->evaluate_js("run('" + key + "', tavlin.api.wait())");
            ASSERT_TRUE(wait_until([&] {
                return laned->started("wait") > held ||
                       !w->evaluate_js("window.results." + key + " || null").is_null();
            })) << "call " << key << " neither ran nor was answered";
            if (laned->started("wait") > held) {
                ++held;
            } else {
                refused = key;
            }
        }
        ASSERT_FALSE(refused.empty());
        base::Json err = result(*w, refused)["err"];
        EXPECT_EQ(err["name"], "RuntimeError");
        EXPECT_NE(err["message"].get<std::string>().find("no thread"), std::string::npos) << err;
        EXPECT_EQ(err["isError"], true);

        // Threads can be had again: the window answers new calls, and the calls that were
        // running all end as they would have.
        pool.set_thread_starter(kit::detail::std_thread_starter());
        w->evaluate_js("run('after', tavlin.api.wait())");
        ASSERT_TRUE(wait_until([&] { return laned->started("wait") == held + 1; }));
        w->evaluate_js("run('release', tavlin.api.release())");
        EXPECT_EQ(result(*w, "after")["ok"], "released");
        for (int i = 0; i < held; ++i) EXPECT_EQ(result(*w, "w" + std::to_string(i))["ok"], "released") << i;
        auto open = kit_->windows();
        EXPECT_NE(std::find(open.begin(), open.end(), w), open.end()) << "the window went away";
    });
}

// What the page runs at once: sixteen walks of a drive (one per click), eight uploads, and
// a few dozen sign-in and reset waits (old pages' waits run on until they time out), with
// 128 of them held. Past those, a walk or an upload waits its turn and a wait is refused;
// quick calls are answered all the while.
TEST_F(Bridge, WalksUploadsAnd128WaitsRunAtOnceAndHoldBackNoQuickCall) {
    auto laned = std::make_shared<Laned>();
    bridge_ = laned;
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("for (var i = 0; i <= 128; i++) run('w' + i, tavlin.api.wait());"
                       "for (var i = 0; i < 16; i++) run('k' + i, tavlin.api.walk());"
                       "for (var i = 0; i <= 8; i++) run('u' + i, tavlin.api.upload()); 0");
        ASSERT_TRUE(wait_until([&] {
            return laned->running("wait") == 128 && laned->running("upload") == 8 && laned->running("walk") == 8 &&
                   w->evaluate_js("Object.keys(window.results).length") == 1;
        }, 120.0)) << laned->running("wait") << " waits, " << laned->running("walk") << " walks and "
                  << laned->running("upload") << " uploads running, "
                  << w->evaluate_js("Object.keys(window.results)") << " settled";
        base::Json refused = w->evaluate_js("window.results.w128 || null");
        EXPECT_EQ(refused["err"]["name"], "RuntimeError") << refused;
        EXPECT_NE(refused["err"]["message"].get<std::string>().find("too many"), std::string::npos) << refused;

        w->evaluate_js("for (var i = 0; i < 300; i++) run('q' + i, tavlin.api.count()); 0");
        ASSERT_EQ(eval_until(*w, "Object.keys(window.results).length === 301 || null", 120.0), true)
            << w->evaluate_js("Object.keys(window.results).length") << " settled";
        EXPECT_EQ(w->evaluate_js("Object.keys(window.results).filter(function (k) {"
                                 "  return k[0] === 'q' && typeof window.results[k].ok !== 'number'; }).length"),
                  0);
        // The ninth upload and the last eight walks neither ran nor were refused: they wait
        // for one of those running.
        EXPECT_EQ(laned->started("upload"), 8);
        EXPECT_TRUE(w->evaluate_js("window.results.u8 || null").is_null());
        EXPECT_EQ(laned->started("walk"), 8);

        w->evaluate_js("run('release', tavlin.api.release())");
        ASSERT_EQ(eval_until(*w, "Object.keys(window.results).length === 301 + 1 + 128 + 9 + 16 || null", 120.0), true)
            << w->evaluate_js("Object.keys(window.results).length") << " settled";
        EXPECT_EQ(laned->started("upload"), 9);
        EXPECT_EQ(laned->started("walk"), 16);
        EXPECT_EQ(w->evaluate_js("Object.keys(window.results).filter(function (k) {"
                                 "  return k !== 'w128' && k[0] !== 'q' && window.results[k].ok !== 'released'"
                                 "    && k !== 'release'; })"),
                  base::Json::array());
    });
}

// Stands for the record stores: each call takes a moment (a record's rewrite and fsync)
// and returns at once after that.
class Records : public RecordingBridge {
public:
    std::vector<std::string> methods() const override { return {"record"}; }
    base::Json call(std::string_view, const base::Json&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex_);
        return ++records_;
    }

private:
    std::mutex mutex_;
    int records_ = 0;
};

TEST_F(Bridge, ABurstOfQuickCallsIsAnsweredInFullNoneRefused) {
    bridge_ = std::make_shared<Records>();
    kit_run(*kit_, [&] {
        auto w = open_page();
        w->evaluate_js("for (var i = 0; i < 500; i++) run('r' + i, tavlin.api.record()); 0");
        ASSERT_EQ(eval_until(*w, "Object.keys(window.results).length === 500 || null", 120.0), true)
            << w->evaluate_js("Object.keys(window.results).length") << " of 500 calls settled";
        EXPECT_EQ(w->evaluate_js("Object.values(window.results).filter(function (r) { return r.err; })"
                                 ".map(function (r) { return r.err.message; }).slice(0, 3)"),
                  base::Json::array());
        EXPECT_EQ(w->evaluate_js("new Set(Object.values(window.results).map(function (r) { return r.ok; })).size"), 500);
    });
}

TEST_F(Bridge, ReadyFiresAgainAfterAReload) {
    kit_run(*kit_, [&] {
        auto w = open_page();
        EXPECT_EQ(eval_until(*w, "sessionStorage.ready === '1' ? 1 : null"), 1);
        w->evaluate_js("location.reload(); 0");
        EXPECT_EQ(eval_until(*w, "sessionStorage.ready === '2' ? 2 : null"), 2);
        w->evaluate_js("run('after', tavlin.api.count())");
        EXPECT_EQ(result(*w, "after")["ok"], 1);
    });
}

TEST_F(Bridge, TwoWindowsShareOneBridgeObject) {
    kit_run(*kit_, [&] {
        auto first = open_page();
        auto second = open_page();
        first->evaluate_js("run('c', tavlin.api.count())");
        EXPECT_EQ(result(*first, "c")["ok"], 1);
        second->evaluate_js("run('c', tavlin.api.count())");
        EXPECT_EQ(result(*second, "c")["ok"], 2);
    });
}

// A bridge object that also lists a private name, as a careless method table might.
class WithPrivateName : public RecordingBridge {
public:
    std::vector<std::string> methods() const override {
        auto names = RecordingBridge::methods();
        names.insert(names.begin() + 1, "_private");
        return names;
    }
};

TEST_F(Bridge, NamesWithALeadingUnderscoreAreNeverOffered) {
    bridge_ = std::make_shared<WithPrivateName>();
    kit_run(*kit_, [&] {
        auto w = open_page();
        EXPECT_EQ(w->evaluate_js("Object.keys(window.tavlin.api).join(',')"), "echo,fail,wait_release,release,count");
        w->evaluate_js("run('names', tavlin.methods())");
        EXPECT_EQ(result(*w, "names")["ok"], base::json::parse(R"(["echo", "fail", "wait_release", "release", "count"])"));
    });
    EXPECT_EQ(bridge_->calls_of("_private"), 0);
}

TEST_F(Bridge, NoOtherOriginReachesTheBridge) {
    std::mutex mutex;
    std::vector<std::string> refused;
    kit::set_external_navigation_handler([&](const std::string& url) {
        std::lock_guard lock(mutex);
        refused.push_back(url);
    });
    auto other = kit::PageServer::for_html("<!doctype html><title>other</title>");
    kit_run(*kit_, [&] {
        auto w = open_page();
        std::string own_url = w->get_current_url();

        // A frame of another (opaque) origin sees no window.tavlin, and its own post to
        // the channel is refused without reaching the bridge.
        w->evaluate_js(R"(
          window.addEventListener('message', function (e) { window.results.frame = e.data; });
          var f = document.createElement('iframe');
          f.setAttribute('sandbox', 'allow-scripts');
          f.srcdoc = '<script>' +
            'var out = {tavlin: typeof window.tavlin};' +
            'var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavlin;' +
            'function done() { parent.postMessage(out, "*"); }' +
            'if (h) { h.postMessage("forged\\n" + JSON.stringify({k: "call", m: "count", a: []}))' +
            '  .then(function (v) { out.answer = String(v); done(); }, function (e) { out.refused = String(e); done(); }); }' +
            'else { out.refused = "no channel"; done(); }' +
            '<\/script>';
          document.body.appendChild(f); 0)");
        base::Json frame = eval_until(*w, "window.results.frame || null");
        EXPECT_EQ(frame["tavlin"], "undefined") << frame.dump();
        EXPECT_TRUE(frame.contains("refused")) << frame.dump();
        EXPECT_EQ(bridge_->calls_of("count"), 0);

        // The top frame without the script's token is refused as well.
        w->evaluate_js(R"(run('forged', window.webkit.messageHandlers.tavlin.postMessage(
                          "guess\n" + JSON.stringify({k: "call", m: "count", a: []}))))");
        EXPECT_TRUE(result(*w, "forged").contains("err"));
        EXPECT_EQ(bridge_->calls_of("count"), 0);

        // Navigating the window to another origin is refused and handed to the hook.
        w->evaluate_js("location.href = " + base::json::dump(other->url_for("page.html")) + "; 0");
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return !refused.empty();
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(w->get_current_url(), own_url);
        w->evaluate_js("run('still', tavlin.api.count())");
        EXPECT_EQ(result(*w, "still")["ok"], 1);
    });
    kit::set_external_navigation_handler(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], other->url_for("page.html"));
}

}  // namespace
