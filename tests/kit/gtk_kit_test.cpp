// The GTK kit without a display: paths that open no window must run anywhere, and the
// first window then fails with an error of the program's own family.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.h"
#include "kit/kit.h"

namespace {

TEST(GtkKitWithoutDisplay, FirstWindowRaisesRuntimeError) {
    if (gdk_display_get_default() != nullptr)
        GTEST_SKIP() << "GTK already holds a display in this process (run the test on its own)";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto gtk = kit::make_gtk_kit();
    kit::WindowOptions o;
    o.title = "no display";
    o.html = "<p>x</p>";
    EXPECT_THROW(gtk->create_window(o), base::RuntimeError);
    EXPECT_TRUE(gtk->windows().empty());
}

}  // namespace
