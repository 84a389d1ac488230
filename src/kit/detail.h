#pragma once
// Parts shared by the two kits; not for callers outside the kit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/kit.h"

namespace kit::detail {

// Handler lists of a window; each event runs every handler on one new thread that keeps
// the window alive.
class HandlerSet {
public:
    void add(Window::Handler handler);
    void fire(std::shared_ptr<Window> window, const char* event_name) const;

private:
    mutable std::mutex mutex_;
    std::vector<Window::Handler> handlers_;
};

// Raises base::ValueError unless the options name exactly one page (a path or inline HTML).
void check_options(const WindowOptions& options);

// The thread that runs the GUI loop: the first one that made a window or started a loop.
class MainThread {
public:
    void claim();  // first caller wins
    bool is_current() const;
    bool claimed() const;

private:
    mutable std::mutex mutex_;
    std::thread::id id_{};
};

// Runs `task` on the main thread through `post` and waits for it, rethrowing its error; on
// the main thread itself, or before any loop claimed one, it runs at once.
void run_and_wait(const MainThread& main, std::function<void()> task,
                  const std::function<void(std::function<void()>)>& post);

}  // namespace kit::detail

namespace kit::detail {

// What a rendering of a window's page looks like, for checks that it is not blank.
struct SnapshotStats {
    int width = 0;
    int height = 0;
    std::size_t distinct_colours = 0;
    std::size_t pixels_unlike_background = 0;
};

// Renders the page of a GTK kit window (from any thread) and counts its pixels against
// `background_rgb` (0xRRGGBB). Raises base::RuntimeError for other windows or failures.
SnapshotStats snapshot_stats(Window& window, std::uint32_t background_rgb);

}  // namespace kit::detail
