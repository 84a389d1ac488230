#pragma once
// Probes of GTK kit windows for tests: what the page renders and whether the window system
// shows the window. They find the window's toplevel by its title and page, so the window
// class carries no test hooks.
#include <cstddef>
#include <cstdint>

#include "kit/kit.h"

namespace testsupport {

struct SnapshotStats {
    int width = 0;
    int height = 0;
    std::size_t distinct_colours = 0;
    std::size_t pixels_unlike_background = 0;
};

// Renders the page (from any thread but the main one) and counts its pixels against
// `background_rgb` (0xRRGGBB). Raises base::RuntimeError for a window that is not on the
// GTK kit's display, or when rendering fails.
SnapshotStats snapshot_stats(kit::Window& window, std::uint32_t background_rgb);

// Whether the window is mapped on the display (from any thread but the main one).
bool mapped_on_screen(kit::Window& window);

}  // namespace testsupport
