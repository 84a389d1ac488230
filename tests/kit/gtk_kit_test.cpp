// The GTK kit without a display: paths that open no window must run anywhere, and the
// first window then fails with an error of the program's own family.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "kit/kit.h"
#include "support/scoped_env.h"

namespace {

// No display for the scope: neither X nor Wayland.
struct DisplayUnset {
    test_support::ScopedEnv x{"DISPLAY", std::nullopt};
    test_support::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST(GtkKitWithoutDisplay, FirstWindowRaisesRuntimeError) {
    if (gdk_display_get_default() != nullptr)
        GTEST_SKIP() << "GTK already holds a display in this process (run the test on its own)";
    // Put back afterwards: window tests that follow in this process (a shard's) need them.
    const DisplayUnset no_display;
    auto gtk = kit::make_gtk_kit();
    kit::WindowOptions o;
    o.title = "no display";
    o.html = "<p>x</p>";
    EXPECT_THROW(gtk->create_window(o), base::RuntimeError);
    EXPECT_TRUE(gtk->windows().empty());
}

}  // namespace
