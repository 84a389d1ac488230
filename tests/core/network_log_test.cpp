/*
 * Tests the network log, an in-memory list of JSON objects capped at 300 entries, and the window
 * that displays it. The first two tests drive record, get_log and clear directly. They check the
 * cap, the program-time loggedAt stamp, the refusal of non-objects, and that get_log hands out a
 * copy. A spy kit then checks that open_window reuses the one live window and replaces a window
 * that failed or closed. A final test, run only where a display exists, opens the real GTK window
 * and reads the rendered rows through JavaScript.
 */
#include "core/network_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "kit/bridge.h"
#include "kit/kit.h"
#include "support/kit_display.h"

namespace {

namespace nl = core::network_log;
using base::Json;

// Recording 301 entries into a list that keeps 300 drops entry n=1, so the front is n=2 and the
// back is n=301.
TEST(NetworkLog, KeepsTheNewest300) {
    nl::clear();
    for (int i = 1; i <= 301; ++i) nl::record(Json{{"n", i}});
    const Json log = nl::get_log();
    ASSERT_EQ(log.size(), 300u);
    EXPECT_EQ(log.front()["n"], 2);
    EXPECT_EQ(log.back()["n"], 301);
    nl::clear();
    EXPECT_EQ(nl::get_log(), Json::array());
}

TEST(NetworkLog, EntriesAndTheirStamp) {
    nl::clear();
    const double before = base::clock::now_seconds();
    // The loggedAt this object arrives with is overwritten with the program's clock time, as a
    // float, and the key keeps its place in the object.
    nl::record(Json{{"method", "GET"}, {"loggedAt", "page's"}, {"url", "https://api/x"}, {"status", 200}});
    nl::record(Json::object());
    const Json log = nl::get_log();
    ASSERT_EQ(log.size(), 2u);

    // The page's own loggedAt keeps its place and takes the program's time.
    std::vector<std::string> keys;
    for (const auto& item : log[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "loggedAt", "url", "status"}));
    ASSERT_TRUE(log[0]["loggedAt"].is_number_float());
    const double at = log[0]["loggedAt"].get<double>();
    EXPECT_GE(at, before - 0.001);
    EXPECT_LE(at, base::clock::now_seconds() + 0.001);
    // The fraction check fails only when the clock reading lands exactly on a whole second.
    EXPECT_NE(at, std::floor(at)) << "the stamp carries its fraction";  // fails once in a million
    // An empty object gains only the loggedAt key, so it ends up with one member.
    EXPECT_EQ(log[1].size(), 1u);
    EXPECT_TRUE(log[1]["loggedAt"].is_number_float());

    // Something that is not an object is refused and leaves the log as it was.
    for (const Json& bad : {Json::array({1}), Json("GET /x"), Json(nullptr)}) {
        // Each value must throw a TypeError whose text names its type as list, str or NoneType,
        // and it must add nothing to the log.
        try {
            nl::record(bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const base::TypeError& e) {
            EXPECT_STREQ(e.what(), ("'" + std::string(bad.is_array() ? "list" : bad.is_string() ? "str" : "NoneType") +
                                    "' object is not a mapping").c_str());
        }
    }
    // A copy: later changes do not reach a list already handed out.
    nl::record(Json{{"n", 3}});
    // This is the list taken before the last record, so it still holds 2 entries while the live
    // log now holds 3.
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(nl::get_log().size(), 3u);
    nl::clear();
}

// What the Api forwards for the log window's page.
class LogBridge : public kit::Bridge {
public:
    std::vector<std::string> methods() const override { return {"get_network_log", "clear_network_log"}; }
    // Any method other than the two it lists also answers null; clear_network_log answers null
    // after clearing.
    Json call(std::string_view method, const Json&) override {
        if (method == "get_network_log") return nl::get_log();
        if (method == "clear_network_log") nl::clear();
        return nullptr;
    }
};

// A kit that only notes what is asked of it, to see which windows are made and shown.
class SpyWindow : public kit::Window {
public:
    std::string title() const override { return "spy"; }
    bool visible() const override { return true; }
    bool closed() const override { return false; }
    // The call is counted before the throw, so a failed show still adds to shows.
    void show() override {
        ++shows;
        if (fail_show) throw base::RuntimeError("the window is gone");
    }
    void restore() override {}
    void destroy() override {}
    Json evaluate_js(std::string_view) override { return nullptr; }
    std::string get_current_url() override { return ""; }
    void on_loaded(Handler) override {}
    // The handler is kept so the test can simulate a close by calling it with the window.
    void on_closed(Handler handler) override { closed_handler = std::move(handler); }

    int shows = 0;
    bool fail_show = false;
    Handler closed_handler;
};

class SpyKit : public kit::Kit {
public:
    // Each window made and its options are kept in order, so made[i] pairs with options_seen[i].
    std::shared_ptr<kit::Window> create_window(kit::WindowOptions options) override {
        made.push_back(std::make_shared<SpyWindow>());
        options_seen.push_back(std::move(options));
        return made.back();
    }
    std::vector<std::shared_ptr<kit::Window>> windows() override { return {made.begin(), made.end()}; }
    void start(bool, std::optional<std::string>, std::function<void()>) override {}
    // Both main-thread hooks run the task inline, so open_window's window work finishes before the
    // call returns.
    void run_on_main(std::function<void()> task) override { task(); }
    void post_to_main(std::function<void()> task) override { task(); }

    std::vector<std::shared_ptr<SpyWindow>> made;
    std::vector<kit::WindowOptions> options_seen;
};

TEST(NetworkLogWindowOpening, AnOpenWindowIsShownAgainAndOneThatCannotBeIsReplaced) {
    auto spy = std::make_shared<SpyKit>();
    kit::set_current(spy);
    auto bridge = std::make_shared<LogBridge>();
    nl::open_window(bridge);
    ASSERT_EQ(spy->made.size(), 1u);
    EXPECT_EQ(spy->options_seen[0].title, "Pelmo Desktop \u2014 Network Log");
    EXPECT_EQ(spy->options_seen[0].width, 760);
    EXPECT_EQ(spy->options_seen[0].height, 440);
    // The window's js_api must be the very bridge object that was passed in.
    EXPECT_EQ(spy->options_seen[0].js_api, bridge);

    // Asked again while open: the same window is shown (brought to the front), none made.
    nl::open_window(bridge);
    nl::open_window(bridge);
    EXPECT_EQ(spy->made.size(), 1u);
    // Three calls in all, yet shows is 2: the call that made the window did not call show, and
    // each of the two later calls did.
    EXPECT_EQ(spy->made[0]->shows, 2);

    // A window that cannot be shown is forgotten and a new one made.
    spy->made[0]->fail_show = true;
    // show throws here, so the module drops this window and makes a second one.
    nl::open_window(bridge);
    ASSERT_EQ(spy->made.size(), 2u);
    nl::open_window(bridge);
    EXPECT_EQ(spy->made[1]->shows, 1);

    // Once closed, the next request makes a fresh one.
    SpyWindow& second = *spy->made[1];
    ASSERT_TRUE(second.closed_handler);
    // Calling the stored handler tells the module the second window closed, so the next request
    // makes a third window instead of showing the second again.
    second.closed_handler(second);
    nl::open_window(bridge);
    EXPECT_EQ(spy->made.size(), 3u);
    EXPECT_EQ(second.shows, 1);
    // The third window is closed so the module holds no window from this spy kit when later tests
    // run.
    spy->made[2]->closed_handler(*spy->made[2]);  // the module remembers no spy afterwards
    kit::set_current(nullptr);
}

// Counts only log windows that are still open, matched by WINDOW_TITLE, among every window the kit
// knows.
std::vector<std::shared_ptr<kit::Window>> log_windows(kit::Kit& k) {
    std::vector<std::shared_ptr<kit::Window>> found;
    for (auto& w : k.windows()) {
        if (w->title() == nl::WINDOW_TITLE && !w->closed()) found.push_back(w);
    }
    return found;
}

TEST(NetworkLogWindow, OneWindowListingNewestFirst) {
    TAVLIN_REQUIRE_DISPLAY();
    auto gtk = kit::make_gtk_kit();
    kit::set_current(gtk);
    auto bridge = std::make_shared<LogBridge>();
    nl::clear();

    testsupport::kit_run(*gtk, [&] {
        // Overlapping requests still leave one window.
        std::vector<std::thread> openers;
        // Four threads call open_window at once, and the check below requires that only one window
        // results.
        for (int i = 0; i < 4; ++i) openers.emplace_back([&] { nl::open_window(bridge); });
        for (auto& t : openers) t.join();
        nl::open_window(bridge);
        auto windows = log_windows(*gtk);
        ASSERT_EQ(windows.size(), 1u);
        kit::Window& window = *windows[0];
        EXPECT_TRUE(window.visible());

        // Null until the page is in and has had its first (empty) answer.
        const std::string empty_message =
            "(function () { var e = document.getElementById('empty');"
            " return e && e.style.display === 'block' ? e.textContent : null; })()";
        // eval_until reruns the script until it returns something other than null.
        EXPECT_EQ(testsupport::eval_until(window, empty_message), "No backend calls logged yet.");

        // The 296 fillers plus the 5 records below make 301, one over the cap, so the page must
        // show 300 rows with the last record on top.
        for (int i = 0; i < 296; ++i) nl::record(Json{{"method", "GET"}, {"url", "filler"}, {"status", 200}});
        nl::record(Json{{"method", "GET"}, {"url", "https://api/x?<b>bold</b>&amp;"}, {"status", 204}, {"durationMs", 12.5}});
        nl::record(Json{{"method", "POST"}, {"url", "https://api/y"}, {"status", 404}, {"durationMs", 12.4}});
        nl::record(Json{{"method", "PUT"}, {"status", 200}, {"error", "<i>reset</i>"}, {"durationMs", 3}});
        nl::record(Json{{"method", "DELETE"}, {"url", "https://api/z"}});
        nl::record(Json{{"method", "PATCH"}, {"url", "https://api/e"}, {"status", 201}, {"error", ""}});

        // The script answers null until the page shows all 300 rows with PATCH first and the empty
        // message hidden, so eval_until waits for the page to catch up.
        const Json rows = testsupport::eval_until(window, R"JS((function () {
            var trs = document.querySelectorAll('#rows tr');
            if (trs.length !== 300 || trs[0].querySelector('td.method').textContent !== 'PATCH') return null;
            if (document.getElementById('empty').style.display !== 'none') return null;
            var out = [];
            for (var i = 0; i < 5; i++) {
              var cells = trs[i].querySelectorAll('td');
              out.push({time: cells[0].textContent, method: cells[1].textContent, status: cells[2].textContent,
                        colour: getComputedStyle(cells[2]).color, ms: cells[3].textContent, url: cells[4].textContent,
                        markup: trs[i].querySelectorAll('b, i').length});
            }
            return out;
        })())JS");
        ASSERT_TRUE(rows.is_array()) << rows.dump();
        // The table below expects green for 201 and 204, and red for 404, for an error text and
        // for a missing status.
        const std::string green = "rgb(63, 185, 80)", red = "rgb(248, 81, 73)";
        struct Row {
            const char *method, *status, *colour, *ms, *url;
        };
        // Durations appear rounded to whole milliseconds, so 12.5 shows as 13, 12.4 as 12 and 3 as
        // 3; a missing duration shows as an empty cell.
        const Row expected[] = {
            {"PATCH", "201", green.c_str(), "", "https://api/e"},  // an empty error text is no failure
            {"DELETE", "", red.c_str(), "", "https://api/z"},  // no status, no error: empty red cell
            {"PUT", "ERR: <i>reset</i>", red.c_str(), "3", ""},
            {"POST", "404", red.c_str(), "12", "https://api/y"},
            {"GET", "204", green.c_str(), "13", "https://api/x?<b>bold</b>&amp;"},
        };
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            const Json& r = rows[i];
            EXPECT_EQ(r["method"], expected[i].method);
            EXPECT_EQ(r["status"], expected[i].status);
            EXPECT_EQ(r["colour"], expected[i].colour);
            EXPECT_EQ(r["ms"], expected[i].ms);
            EXPECT_EQ(r["url"], expected[i].url);
            // A count of 0 b or i elements means the URL and error text were inserted as plain
            // text.
            EXPECT_EQ(r["markup"], 0) << "page text became markup";
            // The time cell must read as hours, minutes, seconds and three digits of milliseconds.
            EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3})"))) << r["time"];
        }

        // Clear empties the log; the next poll shows the message again.
        window.evaluate_js("document.getElementById('clear').click(); true");
        EXPECT_TRUE(testsupport::wait_until([] { return nl::get_log().empty(); }, 60));
        EXPECT_EQ(testsupport::eval_until(window, empty_message), "No backend calls logged yet.");

        // Once closed, the window is forgotten and the next request opens a fresh one.
        const kit::Window* first = &window;
        window.destroy();
        // The closed window must drop out of the open windows before a new one is asked for.
        ASSERT_TRUE(testsupport::wait_until([&] { return log_windows(*gtk).empty(); }, 60));
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                // open_window is retried until the single log window is a different object from
                // the destroyed one.
                nl::open_window(bridge);
                auto now = log_windows(*gtk);
                return now.size() == 1 && now[0].get() != first;
            },
            10));
        EXPECT_EQ(log_windows(*gtk).size(), 1u);
    });
    kit::set_current(nullptr);
}

}  // namespace
