// A window outlives its kit whenever a handler thread (which keeps the window alive) is
// still busy when the kit goes; calls on such a window must answer as on a closed window.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kit/kit.h"
#include "support/kit_display.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kit_run;
using testsupport::wait_until;

constexpr auto DEADLINE = 20s;

kit::WindowOptions bridged_page() {
    kit::WindowOptions o;
    o.title = "orphan";
    o.html = "<!doctype html><title>orphan</title>";
    o.hidden = true;
    o.js_api = std::make_shared<testsupport::RecordingBridge>();
    return o;
}

// What each operation raises on `window` ("" when it does not raise), then its state.
std::vector<std::pair<std::string, std::string>> answers_of(kit::Window& window) {
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"show", [&] { window.show(); }},
        {"restore", [&] { window.restore(); }},
        {"get_current_url", [&] { window.get_current_url(); }},
        {"evaluate_js", [&] { window.evaluate_js("1"); }},
        {"bridge call", [&] { kit::headless_call(window, "count", base::Json::array()); }},
        {"destroy", [&] { window.destroy(); }},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, operation] : operations) {
        std::string error;
        try {
            operation();
        } catch (const std::exception& e) {
            error = e.what();
        }
        out.emplace_back(name, error);
    }
    out.emplace_back("closed", window.closed() ? "yes" : "no");
    out.emplace_back("visible", window.visible() ? "yes" : "no");
    return out;
}

const std::vector<std::pair<std::string, std::string>> CLOSED_ANSWERS = {
    {"show", "the window is closed"},
    {"restore", "the window is closed"},
    {"get_current_url", "the window is closed"},
    {"evaluate_js", "the window is closed"},
    {"bridge call", "the window is closed"},
    {"destroy", ""},  // closing a closed window does nothing
    {"closed", "yes"},
    {"visible", "no"},
};

// Drops the last owner of `kit` and waits until it is really gone (a thread of the kit
// may hold it a moment longer).
void drop_kit(std::shared_ptr<kit::Kit>& kit) {
    std::weak_ptr<kit::Kit> watch = kit;
    kit.reset();
    ASSERT_TRUE(wait_until([&] { return watch.expired(); })) << "something still holds the kit";
}

TEST(KitLifetime, LoadedHandlerThatOutlivesItsKitFindsItsWindowClosed) {
    // Shared with the handler thread, which may outlive the test when a wait below fails.
    struct Events {
        std::promise<void> started;
        std::promise<void> kit_gone;
        std::promise<std::vector<std::pair<std::string, std::string>>> answers;
    };
    auto events = std::make_shared<Events>();
    auto started = events->started.get_future();
    auto answers = events->answers.get_future();
    auto kit = kit::make_headless_kit();

    kit_run(*kit, [&] {
        auto window = kit->create_window(bridged_page());
        window->on_loaded([events, kit_gone = events->kit_gone.get_future().share()](kit::Window& w) {
            events->started.set_value();
            if (kit_gone.wait_for(DEADLINE) != std::future_status::ready) {
                events->answers.set_value({{"kit", "never dropped"}});
                return;
            }
            events->answers.set_value(answers_of(w));
        });
        // Its windows (and the loop) end only once the handler runs on its own thread.
        ASSERT_EQ(started.wait_for(DEADLINE), std::future_status::ready) << "the page never loaded";
    });
    drop_kit(kit);
    events->kit_gone.set_value();

    ASSERT_EQ(answers.wait_for(DEADLINE), std::future_status::ready) << "the handler never answered";
    EXPECT_EQ(answers.get(), CLOSED_ANSWERS);
}

TEST(KitLifetime, WindowLeftOpenWhenItsKitGoesAnswersAsAClosedOne) {
    auto kit = kit::make_headless_kit();
    auto window = kit->create_window(bridged_page());  // no loop: the window stays open
    ASSERT_FALSE(window->closed());
    drop_kit(kit);

    // From another thread too, as a handler would call it.
    auto answered = std::make_shared<std::promise<std::vector<std::pair<std::string, std::string>>>>();
    auto elsewhere = answered->get_future();
    std::thread([window, answered] { answered->set_value(answers_of(*window)); }).detach();
    ASSERT_EQ(elsewhere.wait_for(DEADLINE), std::future_status::ready) << "a call on the orphan window hangs";
    EXPECT_EQ(elsewhere.get(), CLOSED_ANSWERS);
    EXPECT_EQ(answers_of(*window), CLOSED_ANSWERS);
}

}  // namespace
