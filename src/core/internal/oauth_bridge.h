#pragma once
// The sign-in bridge's private parts that its tests reach: the callback slots, the
// dispatcher and its helpers, and the Apple Event seam.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/event.h"
#include "platform/apple_events.h"
#include "platform/https.h"

namespace core::oauth_bridge::detail {

// One callback slot: the event that a delivery sets, the last delivered URL, and the lock
// that guards the URL (and nothing else).
struct CallbackSlot {
    base::Event event;
    std::optional<std::string> url;
    std::mutex lock;
};

CallbackSlot& apple_slot();
CallbackSlot& reset_password_slot();
CallbackSlot& google_slot();

// "[oauth_bridge] " + redact(msg) to standard output and the diagnostics log.
void log(std::string_view msg);

// The relay's port file; creates the per-user folder (that folder only) when missing.
std::filesystem::path callback_port_file();

// Brings the first open window to the front (restore, then show), posted to the main
// thread without waiting for it.
void focus_main_window();

// Files one incoming callback URL in its slot, or logs and drops it.
void dispatch_callback_url(const std::string& url);

// The Apple Event handler's body: dispatches the event's URL; logs every error.
void handle_get_url_event(const platform::apple_events::GetUrlEvent& event);

// forward_callback_url() over the given loopback POST (the program's is
// platform::https::post_loopback): lets the tests script what each try meets.
using LoopbackPoster = std::function<platform::https::LoopbackAnswer(const platform::https::LoopbackPost&)>;
bool forward_callback_url_through(const LoopbackPoster& post, const std::string& url, double timeout);

// Tests only: runs `hook` in the reset-link wait between taking the URL and clearing the
// slot's event (nothing: no hook).
void set_reset_take_hook_for_tests(std::function<void()> hook);

// Tests only: the Apple Event source that register_url_scheme_handler and the stray wait
// use in place of the system's (nothing: the system's again).
void set_apple_event_source_for_tests(std::shared_ptr<platform::apple_events::Source> source);

}  // namespace core::oauth_bridge::detail
