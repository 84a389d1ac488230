// The bridge's wire format without a display: the messages, the envelope, the name filter,
// and the headless kit answering calls through them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "kit/bridge_protocol.h"
#include "kit/kit.h"
#include "kit/log.h"
#include "support/kit_display.h"

namespace {

namespace bp = kit::bridge_protocol;
using testsupport::RecordingBridge;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The recording bridge, plus a private name in its table, a result JSON cannot carry as
// it stands, and one that cannot be written at all.
class TestBridge : public RecordingBridge {
public:
    std::vector<std::string> methods() const override {
        auto names = RecordingBridge::methods();
        names.insert(names.begin() + 1, "_private");
        names.push_back("non_finite");
        names.push_back("bad_text");
        names.push_back("alien");
        return names;
    }
    base::Json call(std::string_view method, const base::Json& args) override {
        if (method == "non_finite")
            return base::Json{{"percent", NaN}, {"a", INF}, {"b", -INF}, {"list", {1.5, NaN, {{"x", -INF}}}}};
        if (method == "bad_text") return base::Json::binary({1, 2});
        // As a library below a method may throw: something that is no std::exception.
        if (method == "alien") throw 42;
        return RecordingBridge::call(method, args);
    }
};

// Error records of the kit's log while it lives.
class ErrorLog {
public:
    ErrorLog() {
        id_ = kit::logger().add_handler([this](const kit::LogRecord& r) {
            std::lock_guard lock(mutex_);
            if (r.level == kit::Level::Error) records_.push_back(r);
        });
    }
    ~ErrorLog() { kit::logger().remove_handler(id_); }
    std::vector<kit::LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<kit::LogRecord> records_;
    kit::Logger::HandlerId id_ = 0;
};

std::string request(const std::string& kind, const std::string& method, const base::Json& args) {
    return base::json::dump(base::Json{{"k", kind}, {"m", method}, {"a", args}});
}

TEST(BridgeProtocol, PageScriptAndMessagesCarryOnlyPublicNamesAndTheToken) {
    TestBridge bridge;
    EXPECT_EQ(bp::public_methods(bridge),
              (std::vector<std::string>{"echo", "fail", "wait_release", "release", "count", "non_finite", "bad_text", "alien"}));
    std::string script = bp::page_script("http://127.0.0.1:5000", "t0k", {"echo", "_private", "", "count"});
    EXPECT_NE(script.find(R"(var ORIGIN = "http://127.0.0.1:5000", TOKEN = "t0k", METHODS = ["echo", "count"];)"),
              std::string::npos)
        << script.substr(0, 200);

    std::string token = bp::new_token();
    EXPECT_EQ(token.size(), 48u);
    EXPECT_NE(token, bp::new_token());
    std::string message = bp::call_message(token, "echo", base::Json::array({1, "x"}));
    EXPECT_EQ(bp::strip_token(message, token), R"({"k": "call", "m": "echo", "a": [1, "x"]})");

    struct Case {
        std::string message, token;
    } refused[] = {
        {"guess\n{}", "t0k"},
        {"t0k{}", "t0k"},          // no line feed after the token
        {"t0kx\n{}", "t0k"},       // the token is only a prefix of what came
        {"t0\n{}", "t0k"},         // a prefix of the token
        {"\n{}", ""},              // no token matches nothing
    };
    for (const auto& c : refused) EXPECT_EQ(bp::strip_token(c.message, c.token), std::nullopt) << c.message;
}

TEST(BridgeProtocol, AnswersCallsAndRejectsWhatTheBridgeDoesNotOffer) {
    TestBridge bridge;
    ErrorLog log;
    EXPECT_EQ(bp::settle(bp::answer(bridge, request("call", "count", base::Json::array()))), 1);
    EXPECT_EQ(bp::settle(bp::answer(bridge, request("methods", "", base::Json::array()))),
              base::json::parse(R"(["echo", "fail", "wait_release", "release", "count", "non_finite", "bad_text", "alien"])"));
    base::Json echoed = bp::settle(bp::answer(bridge, request("call", "echo", base::json::parse(R"([7, 2.5, null])"))));
    EXPECT_EQ(echoed["args"], base::json::parse("[7, 2.5, null]"));
    EXPECT_TRUE(echoed["float"].is_number_float());

    struct Case {
        std::string body, name;
    } rejected[] = {
        {request("call", "_private", base::Json::array()), "KeyError"},
        {request("call", "missing", base::Json::array()), "KeyError"},
        {request("call", "", base::Json::array()), "KeyError"},
        {request("call", "echo", base::Json::object()), "TypeError"},
        {request("other", "echo", base::Json::array()), "ValueError"},
        {"{not json", "JSONDecodeError"},
        {request("call", "bad_text", base::Json::array()), "TypeError"},  // a result that cannot be written
    };
    for (const auto& c : rejected) {
        try {
            bp::settle(bp::answer(bridge, c.body));
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const bp::CallError& e) {
            EXPECT_EQ(e.type_name(), c.name) << c.body << ": " << e.what();
        }
    }
    EXPECT_EQ(bridge.calls_of("_private"), 0);
    EXPECT_EQ(bridge.calls_of("missing"), 0);
    EXPECT_EQ(log.records().size(), std::size(rejected));
}

TEST(BridgeProtocol, AnErrorReachesThePageAndTheLogWithTheSameStack) {
    TestBridge bridge;
    ErrorLog log;
    std::string envelope = bp::answer(bridge, request("call", "fail", base::Json::array()));
    base::Json e = base::json::parse(envelope);
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["e"]["name"], "ValueError");
    EXPECT_EQ(e["e"]["message"], "broken ünïcode value");
    EXPECT_EQ(e["e"]["stack"], "ValueError: broken ünïcode value\n    at tavlin.api.fail (native bridge)");
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "bridge call fail failed: ValueError('broken ünïcode value')");
    EXPECT_EQ(records[0].error, e["e"]["stack"].get<std::string>());
}

// The page's text in an error's message is masked (by what the program installs) before
// the description quotes it: quoted, the line break before a name reads "\n".
TEST(BridgeProtocol, ThePagesTextInAnErrorIsMaskedBeforeTheLineQuotesIt) {
    // A stand-in for the program's masking: "S3" right after a line break.
    kit::set_stderr_redactor([](std::string_view text) {
        std::string out(text);
        for (std::size_t at = out.find("\nS3"); at != std::string::npos; at = out.find("\nS3", at + 1)) {
            out.replace(at + 1, 2, "**");
        }
        return out;
    });
    // A method that names the page's argument in its error.
    class RejectingBridge : public kit::Bridge {
    public:
        std::vector<std::string> methods() const override { return {"reject"}; }
        base::Json call(std::string_view, const base::Json& args) override {
            throw base::ValueError("not a plain name: " + args.at(0).get<std::string>());
        }
    } bridge;
    ErrorLog log;
    const base::Json e = base::json::parse(bp::answer(bridge, request("call", "reject", base::Json::array({"a/\nS3"}))));
    kit::set_stderr_redactor(nullptr);
    EXPECT_EQ(e["e"]["message"], "not a plain name: a/\nS3");  // the page gets its own text back
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "bridge call reject failed: ValueError('not a plain name: a/\\n**')");
}

TEST(BridgeProtocol, NonFiniteNumbersTravelBesideTheJsonAndComeBackInPlace) {
    TestBridge bridge;
    std::string envelope = bp::answer(bridge, request("call", "non_finite", base::Json::array()));
    // Strict JSON, as the page's JSON.parse wants it.
    base::Json strict = base::json::parse(envelope);
    EXPECT_EQ(strict["r"], base::json::parse(R"({"percent": null, "a": null, "b": null, "list": [1.5, null, {"x": null}]})"));
    EXPECT_EQ(strict["n"], base::json::parse(R"([[["percent"], "NaN"], [["a"], "Infinity"], [["b"], "-Infinity"],
                                                  [["list", 1], "NaN"], [["list", 2, "x"], "-Infinity"]])"));
    base::Json r = bp::settle(envelope);
    EXPECT_TRUE(std::isnan(r["percent"].get<double>()));
    EXPECT_EQ(r["a"].get<double>(), INF);
    EXPECT_EQ(r["b"].get<double>(), -INF);
    EXPECT_EQ(r["list"][0], 1.5);
    EXPECT_TRUE(std::isnan(r["list"][1].get<double>()));
    EXPECT_EQ(r["list"][2]["x"].get<double>(), -INF);

    EXPECT_TRUE(std::isnan(bp::settle(bp::ok_envelope(NaN)).get<double>()));
    EXPECT_EQ(base::json::parse(bp::ok_envelope(base::Json{{"n", 1}})), base::json::parse(R"({"ok": true, "r": {"n": 1}})"));
}

// Whatever a call ends with, its promise settles: an answer that cannot be built the usual
// way still rejects the call, and the log says so.
TEST(BridgeProtocol, ACallEndingInAnUnknownKindOfErrorStillSettlesAndIsLogged) {
    auto bridge = std::make_shared<TestBridge>();
    ErrorLog log;
    std::mutex mutex;
    std::optional<std::string> envelope;
    bp::answer_on_pool_thread(bridge, request("call", "alien", base::Json::array()), [&](std::string e) {
        std::lock_guard lock(mutex);
        envelope = std::move(e);
    });
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::lock_guard lock(mutex);
        return envelope.has_value();
    })) << "the call's promise never settled";
    std::lock_guard lock(mutex);
    try {
        bp::settle(*envelope);
        ADD_FAILURE() << "no rejection: " << *envelope;
    } catch (const bp::CallError& e) {
        EXPECT_EQ(e.type_name(), "RuntimeError");
        EXPECT_NE(e.stack().find("tavlin.api.alien"), std::string::npos) << e.stack();
    }
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("alien"), std::string::npos) << records[0].message;
}

// A bridge whose list(n) hands over n items one by one, counting them as they go.
class ListBridge : public RecordingBridge {
public:
    std::vector<std::string> methods() const override { return {"list"}; }
    static base::Json item(long i) {
        return base::Json{{"path", "/media/drive/TeslaCam/" + std::to_string(i) + ".mp4"}, {"n", i}};
    }
    base::Json call(std::string_view, const base::Json& args) override {
        base::Json out = base::Json::array();
        for (long i = 0; i < args.at(0).get<long>(); ++i) out.push_back(item(i));
        return out;
    }
    bool call_to_list(std::string_view, const base::Json& args, ListOut& out) override {
        for (long i = 0; i < args.at(0).get<long>(); ++i) {
            out.push_back(item(i));
            handed = i + 1;
        }
        return true;
    }
    std::atomic<long> handed{0};
};

// Runs list(n) with a kit that takes pieces (each taken while `take` says so); gives the
// pieces' scripts and the envelope.
std::pair<std::vector<std::string>, std::string> list_in_pieces(const std::shared_ptr<ListBridge>& bridge, long n,
                                                                std::size_t take = SIZE_MAX) {
    std::mutex mutex;
    std::vector<std::string> scripts;
    std::optional<std::string> envelope;
    bp::answer_on_pool_thread(
        bridge, request("call", "list", base::Json::array({n})),
        [&](std::string e) {
            std::lock_guard lock(mutex);
            envelope = std::move(e);
        },
        [&](std::string script) {
            std::lock_guard lock(mutex);
            if (scripts.size() >= take) return false;
            scripts.push_back(std::move(script));
            return true;
        });
    EXPECT_TRUE(testsupport::wait_until([&] {
        std::lock_guard lock(mutex);
        return envelope.has_value();
    })) << "the call's promise never settled";
    std::lock_guard lock(mutex);
    return {scripts, envelope.value_or("")};
}

TEST(BridgeProtocol, AListGoesAheadInPiecesThatJoinToItsWholeAnswer) {
    auto bridge = std::make_shared<ListBridge>();
    const long n = 100000;
    const base::Json whole = bridge->call("list", base::Json::array({n}));
    auto [scripts, envelope] = list_in_pieces(bridge, n);
    ASSERT_GE(scripts.size(), 3u);
    const base::Json end = base::json::parse(envelope);
    ASSERT_TRUE(end.at("parts").is_string()) << envelope.substr(0, 300);
    EXPECT_EQ(end.at("items"), n);
    // Each piece is the page script's entry called with the object under the call's key,
    // near the piece size: the page reads the first while the rest is still being made.
    base::Json joined = base::Json::array();
    const std::string head = "window.__tavlinAnswer(";
    for (const std::string& script : scripts) {
        ASSERT_EQ(script.compare(0, head.size(), head), 0) << script.substr(0, 100);
        ASSERT_EQ(script.back(), ')');
        EXPECT_LT(script.size(), bp::SCRIPT_ANSWER_FROM + 1024);
        const base::Json piece = base::json::parse(script.substr(head.size(), script.size() - head.size() - 1));
        EXPECT_EQ(piece.at("at"), end.at("parts"));
        for (const base::Json& item : piece.at("part")) joined.push_back(item);
    }
    for (const base::Json& item : end.at("r")) joined.push_back(item);
    EXPECT_TRUE(joined == whole);

    // Too small for one piece, or a kit that takes none: the plain envelope.
    auto [none, small] = list_in_pieces(bridge, 10);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(base::json::parse(small).contains("parts"));
    EXPECT_TRUE(bp::settle(small) == bridge->call("list", base::Json::array({10})));
    EXPECT_TRUE(bp::settle(bp::answer(*bridge, request("call", "list", base::Json::array({n})))) == whole);
}

TEST(BridgeProtocol, AListWhosePiecesAreRefusedStopsAndRejectsNamingThem) {
    auto bridge = std::make_shared<ListBridge>();
    ErrorLog log;
    auto [scripts, envelope] = list_in_pieces(bridge, 1000000, 2);
    EXPECT_EQ(scripts.size(), 2u);
    EXPECT_LT(bridge->handed, 1000000 / 4) << "the list went on after the page refused its pieces";
    const base::Json end = base::json::parse(envelope);
    EXPECT_EQ(end.at("ok"), false);
    EXPECT_TRUE(end.at("parts").is_string());
    EXPECT_THROW(bp::settle(envelope), bp::CallError);
}

TEST(HeadlessKitBridge, CallsTravelTheProtocolOnThreadsOfTheirOwn) {
    auto headless = kit::make_headless_kit();
    auto bridge = std::make_shared<TestBridge>();
    testsupport::kit_run(*headless, [&] {
        kit::WindowOptions o;
        o.title = "headless bridge";
        o.html = "<p>x</p>";
        o.js_api = bridge;
        auto w = headless->create_window(o);
        EXPECT_EQ(kit::headless_call(*w, "count", base::Json::array()), 1);
        base::Json r = kit::headless_call(*w, "non_finite", base::Json::array());
        EXPECT_TRUE(std::isnan(r["percent"].get<double>()));
        EXPECT_EQ(r["b"].get<double>(), -INF);
        try {
            kit::headless_call(*w, "fail", base::Json::array());
            ADD_FAILURE() << "no rejection";
        } catch (const bp::CallError& e) {
            EXPECT_EQ(e.type_name(), "ValueError");
            EXPECT_STREQ(e.what(), "broken ünïcode value");
            EXPECT_NE(e.stack().find("tavlin.api.fail"), std::string::npos);
        }
        EXPECT_THROW(kit::headless_call(*w, "_private", base::Json::array()), bp::CallError);

        // A blocked call holds only its own thread: another call is answered meanwhile,
        // also one made on the main thread, which turns the loop while it waits.
        std::thread blocked([&] { EXPECT_EQ(kit::headless_call(*w, "wait_release", base::Json::array()), "released"); });
        ASSERT_TRUE(testsupport::wait_until([&] { return bridge->waiting(); }));
        headless->run_on_main([&] { EXPECT_EQ(kit::headless_call(*w, "count", base::Json::array()), 2); });
        EXPECT_EQ(kit::headless_call(*w, "release", base::Json::array()), true);
        blocked.join();

        kit::WindowOptions plain = o;
        plain.js_api = nullptr;
        EXPECT_THROW(kit::headless_call(*headless->create_window(plain), "count", base::Json::array()),
                     base::RuntimeError);
        w->destroy();
        EXPECT_THROW(kit::headless_call(*w, "count", base::Json::array()), base::RuntimeError);
    });
    EXPECT_EQ(bridge->calls_of("_private"), 0);
    EXPECT_EQ(bridge->calls_of("count"), 2);
}

}  // namespace
