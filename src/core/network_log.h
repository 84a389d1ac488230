#pragma once
// The network log: the backend calls the web interface reports having made, kept in memory
// only (empty at every launch, at most MAX_ENTRIES, oldest dropped first), and the one
// network-log window whose page lists them newest first and polls for more.
//
// record/get_log/clear may run on any thread at once: one mutex guards the list, held only
// for the append and trim, the copy or the clear. open_window may be called from any
// thread; its test for an open window and the creation of a new one run together on the
// main thread, so overlapping requests leave one window.
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "kit/bridge.h"

namespace core::network_log {

inline constexpr std::size_t MAX_ENTRIES = 300;
inline constexpr std::string_view WINDOW_TITLE = "Pelmo Desktop \u2014 Network Log";
inline constexpr int WINDOW_WIDTH = 760;
inline constexpr int WINDOW_HEIGHT = 440;

// Appends a copy of `entry` with "loggedAt" (now, seconds since the epoch as a float)
// and keeps the newest MAX_ENTRIES. An existing "loggedAt" keeps its place and takes the
// program's value; otherwise it is the last key. Throws base::TypeError when `entry` is
// not a JSON object; the log is then unchanged.
void record(const base::Json& entry);

// A copy of the entries, oldest first; later changes of the log do not touch it.
base::Json get_log();

void clear();

// Shows the network-log window when one is open; otherwise (or when showing it fails)
// creates it through kit::current() with the page's bridge object `js_api`, 760 x 440, and
// forgets it again when it closes. An error creating the window reaches the caller and
// leaves no window remembered.
void open_window(std::shared_ptr<kit::Bridge> js_api);

// The window's built-in page (UTF-8 HTML, titled WINDOW_TITLE).
std::string_view window_html();

}  // namespace core::network_log
