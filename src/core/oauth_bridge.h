#pragma once
// Google and Apple sign-in and the password-reset link, carried through the system
// browser. The web interface builds the provider's authorize URL; this module opens it in
// the default browser, notices when the provider's redirect comes back as a custom-scheme
// callback URL (signinwithapple://..., pelmo://app-open...), files it in one of three
// callback slots (Apple, reset link, Google) and hands the URL's parameters back to the
// bridge call waiting on that slot.
//
// Callback URLs reach the running instance through the loopback callback relay (a second
// launch forwards its command-line URL to it) and, on macOS, as Apple Events.
//
// Example, a bridge call on its own thread:
//   base::Json result = core::oauth_bridge::open_google_signin(url_from_page, 180);
//   // {"ok": true, "params": {"access_token": "...", "state": "..."}}
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace core::oauth_bridge {

// The parameters access_token, code, id_token, state, error, oid, resetPassCode and
// username that `url` carries directly after "?", "&" or "#", each with its text up to the
// next "&" or "#" (nothing decoded, an empty value counts as absent), keys in the order of
// first occurrence, values of the last. With `host_patterns`, a URL whose host is none of
// them nor below one of them gives null.
base::Json extract_redirect_params(std::string_view url, const std::optional<std::vector<std::string>>& host_patterns);

// Passes of percent-decoding that give a callback URL its normalised form.
inline constexpr int NORMALIZE_PASSES = 3;

// Percent-decodes `url` again and again (UTF-8, undecodable bytes as U+FFFD, "+" kept)
// until a pass changes nothing, at most `max_passes` times.
std::string normalize_percent_encoding(std::string_view url, int max_passes = NORMALIZE_PASSES);

// The three callback slots.
enum class Callback { Apple, ResetPassword, Google };

// Fills the slot of `kind` with `url` (the last delivery wins), logs the delivery and
// wakes the slot's reader; never clears or empties a slot. `received` is the URL as it
// arrived, from which the log line is made: the normalised form of a reset link or a
// Google callback may have turned an encoded "&" inside a secret into a separator. Start-up
// pre-delivers the reset link that started the program this way.
void deliver(Callback kind, const std::string& url, const std::string& received);

// The bridge's waits; each blocks its own bridge call. `url` is the provider's https
// authorize URL (anything else is refused with ValueError, after the slot was emptied);
// `timeout` is in seconds, integer or fractional (0: only look; null: no limit).
// Result: {"ok": true, "params": {...}} or {"ok": false, "error": "timed out" |
// "no params in callback" | the callback's own error value}.
base::Json open_google_signin(const base::Json& url, const base::Json& timeout = 180);
base::Json open_apple_signin(const base::Json& url, const base::Json& timeout = 180);
// Finds a reset link delivered earlier at once, and consumes it whatever the result.
base::Json wait_for_reset_password_callback(const base::Json& timeout = 600);

// A line from the web interface into the diagnostics log, "[oauth_bridge] [frontend] msg"
// (a message that is not text is written as its JSON text). Returns null.
base::Json log_diag(const base::Json& msg);

// Start-up, main thread. Starts the loopback callback relay on 127.0.0.1 at a port the
// system assigns, with a fresh token, publishes both in apple_callback.port in the
// per-user folder ("<port>\n<64 hex>", owner-only) and serves on a background thread for
// the life of the process. Throws when the server cannot be made or the file not written.
// (callback_relay.cpp)
void start_callback_relay();

// A launch that carries a callback URL hands it to the running instance's relay. True
// when the relay accepted it. A connection the relay closed unanswered (it makes room
// that way under a flood of local connections) is followed by a fresh one while less than
// `timeout` seconds have passed; `timeout` also bounds each wait of each connection.
// False on every other failure (no or stale port file, refused, time-out, error status),
// which is logged, since the callback is lost. Never throws. (callback_forwarder.cpp)
bool forward_callback_url(const std::string& url, double timeout = 2.0);

// macOS only (elsewhere it throws RuntimeError): handles 'GURL' Apple Events by
// dispatching their URL. At most once per process.
void register_url_scheme_handler();

// A duplicate launch on macOS: catches a callback that the system routed to this process
// instead of the running one, for up to `timeout` seconds, and forwards it. Returns at
// once on every other system.
void wait_briefly_for_stray_callback_and_forward(double timeout = 5.0);

}  // namespace core::oauth_bridge
