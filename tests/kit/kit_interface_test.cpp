// The behaviour both kits promise: the start-up and update flows are tested on the
// headless kit, so it must act like the GTK kit in everything they rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "kit/kit.h"
#include "kit/log.h"
#include "support/kit_display.h"

namespace {

using testsupport::kit_run;
using testsupport::wait_until;

enum class Which { Headless, Gtk };

// Each test runs once per kit. The GTK instance makes its kit only after TAVLIN_REQUIRE_DISPLAY(),
// while the headless kit is made with no condition.
class KitInterface : public ::testing::TestWithParam<Which> {
protected:
    void SetUp() override {
        if (GetParam() == Which::Gtk) {
            TAVLIN_REQUIRE_DISPLAY();
            kit_ = kit::make_gtk_kit();
        } else {
            kit_ = kit::make_headless_kit();
        }
    }

    // Sets html and leaves url unset, which create_window accepts. The title appears in the page
    // too, so windows can be told apart by title().
    kit::WindowOptions page(const std::string& title, bool hidden = false) {
        kit::WindowOptions o;
        o.title = title;
        o.html = "<!doctype html><title>" + title + "</title><p>" + title + "</p>";
        o.hidden = hidden;
        o.width = 300;
        o.height = 200;
        return o;
    }

    // Keeps the order windows() gives, so a comparison checks creation order as well as
    // membership.
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (auto& w : kit_->windows()) out.push_back(w->title());
        return out;
    }

    std::shared_ptr<kit::Kit> kit_;
};

TEST_P(KitInterface, ListsOpenWindowsInCreationOrderHiddenOnesIncluded) {
    kit_run(*kit_, [&] {
        auto a = kit_->create_window(page("A"));
        auto b = kit_->create_window(page("B", /*hidden=*/true));
        auto c = kit_->create_window(page("C"));
        // The list starts with a window titled keeper that this test does not create. Hidden B is
        // listed like the others.
        EXPECT_EQ(titles(), (std::vector<std::string>{"keeper", "A", "B", "C"}));
        EXPECT_TRUE(a->visible());
        EXPECT_FALSE(b->visible());
        b->show();
        EXPECT_TRUE(b->visible());

        a->destroy();
        EXPECT_TRUE(a->closed());
        EXPECT_EQ(titles(), (std::vector<std::string>{"keeper", "B", "C"}));
        a->destroy();  // a second close changes nothing
        // Once a window is destroyed, these calls throw RuntimeError rather than acting on it.
        EXPECT_THROW(a->show(), base::RuntimeError);
        EXPECT_THROW(a->get_current_url(), base::RuntimeError);

        // Having neither html nor url, or both, is a ValueError. The count stays at 3 (keeper, B,
        // C), so a refused create adds no window.
        kit::WindowOptions neither = page("neither");
        neither.html.reset();
        EXPECT_THROW(kit_->create_window(neither), base::ValueError);
        kit::WindowOptions both = page("both");
        both.url = "/nonexistent/index.html";
        EXPECT_THROW(kit_->create_window(both), base::ValueError);
        EXPECT_EQ(kit_->windows().size(), 3u);
    });
    // Once kit_run returns, no window is left, not keeper and not hidden B.
    EXPECT_TRUE(kit_->windows().empty());
}

TEST_P(KitInterface, RestoreBringsAHiddenWindowOnScreen) {
    kit_run(*kit_, [&] {
        auto w = kit_->create_window(page("restored", /*hidden=*/true));
        // What the window system sees, where there is one.
        auto mapped = [&] { return testsupport::mapped_on_screen(*w); };
        // Only GTK has a window system to ask. The checks short-circuit, so for headless `gtk &&
        // mapped()` is false and `!gtk || mapped()` is true without calling mapped().
        bool gtk = GetParam() == Which::Gtk;
        EXPECT_FALSE(w->visible());
        EXPECT_FALSE(gtk && mapped());
        w->restore();
        EXPECT_TRUE(w->visible());
        EXPECT_TRUE(!gtk || mapped());
        w->destroy();
        EXPECT_THROW(w->restore(), base::RuntimeError);
        EXPECT_FALSE(w->visible());
    });
}

// handler_off_main starts true and any handler seen on the main thread clears it. task_on_main
// starts false, so it proves the task ran.
TEST_P(KitInterface, HandlersRunOnThreadsOfTheirOwnAndMainThreadTasksRunOnTheLoop) {
    std::thread::id main_id = std::this_thread::get_id();
    std::atomic<int> loaded{0}, closed{0};
    std::atomic<bool> handler_off_main{true}, task_on_main{false}, posted_on_main{false};
    std::atomic<bool> worker_off_main{false};
    kit_run(*kit_, [&] {
        // The kit_run body itself runs off the main thread, which leaves the main thread free for
        // the loop.
        worker_off_main = std::this_thread::get_id() != main_id;
        auto w = kit_->create_window(page("handlers", true));
        w->on_loaded([&](kit::Window& window) {
            if (std::this_thread::get_id() == main_id) handler_off_main = false;
            // A handler may wait for the main thread without blocking the loop.
            EXPECT_FALSE(window.get_current_url().empty());
            ++loaded;
        });
        w->on_closed([&](kit::Window& window) {
            if (std::this_thread::get_id() == main_id) handler_off_main = false;
            EXPECT_TRUE(window.closed());
            ++closed;
        });
        EXPECT_TRUE(wait_until([&] { return loaded.load() == 1; }));
        kit_->run_on_main([&] { task_on_main = std::this_thread::get_id() == main_id; });
        kit_->post_to_main([&] { posted_on_main = std::this_thread::get_id() == main_id; });
        EXPECT_TRUE(wait_until([&] { return posted_on_main.load(); }));
        EXPECT_THROW(kit_->run_on_main([] { throw base::ValueError("from the task"); }), base::ValueError);
        w->destroy();
        // on_closed runs on its handler thread after destroy returns, so the count is awaited
        // rather than read at once.
        EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }));
    });
    EXPECT_TRUE(worker_off_main);
    EXPECT_TRUE(handler_off_main);
    EXPECT_TRUE(task_on_main);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(closed, 1);
}

// start is called directly, not through kit_run, so there is no keeper window. The loop must stay
// up through one destroy and end on the second.
TEST_P(KitInterface, LoopReturnsWhenTheLastWindowClosesNotBefore) {
    std::atomic<bool> second_closed{false};
    kit::WindowOptions first = page("first");
    auto one = kit_->create_window(first);
    auto two = kit_->create_window(page("second", true));
    two->on_closed([&](kit::Window&) { second_closed = true; });
    kit_->start(false, std::nullopt, [&] {
        one->destroy();
        // Closing one window while another is open keeps the loop running.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(kit_->windows().size(), 1u);
        // A round trip through the loop after the first close shows it is still serving tasks.
        kit_->run_on_main([] {});
        two->destroy();
    });
    EXPECT_TRUE(kit_->windows().empty());
    // The closed handler may run after start has returned.
    EXPECT_TRUE(wait_until([&] { return second_closed.load(); }));
}

// The level is saved and put back afterwards, so later tests see the level they began with.
TEST_P(KitInterface, DebugModeLetsTheKitLoggerThroughDebugRecords) {
    kit::Level before = kit::logger().level();
    kit_run(*kit_, [] { EXPECT_EQ(kit::logger().level(), kit::Level::Info); });
    kit_run(
        *kit_, [] { EXPECT_TRUE(kit::logger().enabled_for(kit::Level::Debug)); }, /*debug=*/true);
    kit::logger().set_level(before);
}

// The name generator gives each instance a readable suffix, Headless or Gtk.
INSTANTIATE_TEST_SUITE_P(Kits, KitInterface, ::testing::Values(Which::Headless, Which::Gtk),
                         [](const auto& info) { return info.param == Which::Gtk ? "Gtk" : "Headless"; });

}  // namespace
