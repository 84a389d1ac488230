/*
 * Carries custom-scheme sign-in callbacks from the operating system to the page calls that wait
 * for them. Each of three CallbackSlots, one per callback kind, pairs a URL guarded by a lock with
 * an event. sign_in() and wait_for_reset_password_callback() empty or take a slot and wait on its
 * event, while dispatch_callback_url() sorts an incoming URL by its prefix and deliver() stores
 * the URL and then sets the event. extract_redirect_params() turns the stored URL into the
 * parameters the page receives. On macOS the Apple Event handler feeds dispatch_callback_url(),
 * and a second instance can listen briefly for a stray callback and forward it; every URL this
 * code logs passes through logsafe::redact_url() first.
 */
#include "core/oauth_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/error.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/diag_log.h"
#include "core/internal/oauth_bridge.h"
#include "core/logsafe.h"
#include "core/paths.h"
#include "kit/kit.h"
#include "platform/browser.h"
#include "platform/os.h"

namespace core::oauth_bridge {

namespace fs = std::filesystem;
using base::Json;

namespace detail {

CallbackSlot& apple_slot() {
    static CallbackSlot& slot = *new CallbackSlot;  // never destroyed: the relay thread outlives exit
    return slot;
}

CallbackSlot& reset_password_slot() {
    static CallbackSlot& slot = *new CallbackSlot;  // never destroyed: the relay thread outlives exit
    return slot;
}

CallbackSlot& google_slot() {
    static CallbackSlot& slot = *new CallbackSlot;  // never destroyed: the relay thread outlives exit
    return slot;
}

}  // namespace detail

namespace {

using detail::CallbackSlot;
using detail::log;
using Clock = std::chrono::steady_clock;

constexpr std::string_view APPLE_PREFIX = "signinwithapple://";
constexpr std::string_view APP_OPEN_PREFIX = "pelmo://app-open";
constexpr std::string_view PORT_FILE_NAME = "apple_callback.port";

// The names a callback URL may carry, in the order the scanner tries them.
constexpr std::array<std::string_view, 8> PARAM_NAMES = {
    "access_token", "code", "id_token", "state", "error", "oid", "resetPassCode", "username",
};

// A value runs up to the next '&' or '#', so blanks, quotes and '?' stay inside it.
bool ends_value(char c) { return c == '&' || c == '#'; }

// Returns a copy taken under the lock, so the caller reads a whole URL even while a delivery
// replaces it.
std::optional<std::string> stored_url(CallbackSlot& slot) {
    std::lock_guard guard(slot.lock);
    return slot.url;
}

// ---- Waits ----

// Seconds to wait, from the page's value: integer or fractional, true and false as 1 and
// 0, null as no limit.
std::optional<double> timeout_seconds(const Json& timeout) {
    // Null means no limit. Booleans are tested before numbers, so true waits 1 second and false
    // waits 0.
    if (timeout.is_null()) return std::nullopt;
    if (timeout.is_boolean()) return timeout.get<bool>() ? 1.0 : 0.0;
    if (timeout.is_number()) return timeout.get<double>();
    throw base::TypeError("timeout must be a number, not " + std::string(timeout.type_name()));
}

const std::string& url_text(const Json& url) {
    if (!url.is_string()) throw base::TypeError("url must be a text, not " + std::string(url.type_name()));
    return url.get_ref<const std::string&>();
}

// The page builds the URL; only a web page may be opened, never a local file, another
// scheme's handler or something the launcher would read as an option.
void refuse_unless_https(const std::string& url) {
    if (!base::starts_with_ascii_ci(url, "https://") || url.size() == std::string_view("https://").size()) {
        throw base::ValueError("only https URLs are opened in the browser");
    }
}

Json result_from_url(const std::optional<std::string>& url) {
    // An absent URL is scanned as empty text, yields no params and so answers with "no params in
    // callback".
    Json params = extract_redirect_params(url.value_or(""), std::nullopt);
    if (params.is_null()) params = Json::object();
    // An error parameter wins even when a code came with it: "?code=a&error=denied" gives ok false
    // with error "denied".
    if (params.contains("error")) return Json{{"ok", false}, {"error", params["error"]}};
    if (params.empty()) return Json{{"ok", false}, {"error", "no params in callback"}};
    return Json{{"ok", true}, {"params", std::move(params)}};
}

Json sign_in(CallbackSlot& slot, const Json& url, const Json& timeout, std::string_view callback_name) {
    const std::string& text = url_text(url);
    // The event is cleared and the old URL dropped before the browser opens, so a URL stored by an
    // earlier attempt cannot answer this one.
    slot.event.clear();
    {
        std::lock_guard guard(slot.lock);
        slot.url.reset();
    }
    // Logged, masked, before the https check, so a refused URL still leaves a trace.
    log("opening system browser for " + base::quoted(logsafe::redact_url(text)));
    refuse_unless_https(text);
    platform::browser::open_url(text);
    // A timeout of false waits 0 seconds and reports a timeout, unless a delivery has set the
    // event since it was cleared above.
    if (!slot.event.wait(timeout_seconds(timeout))) {
        log("timed out after " + base::numbers::json_scalar_text(timeout) + "s waiting for the " +
            std::string(callback_name) + " callback");
        return Json{{"ok", false}, {"error", "timed out"}};
    }
    // Nothing is consumed: the next sign-in on this slot empties it before it starts.
    return result_from_url(stored_url(slot));
}

// Run while the reset slot's lock is held during a take; within this code only
// set_reset_take_hook_for_tests() sets it.
std::function<void()>& reset_take_hook() {
    static std::function<void()> hook;
    return hook;
}

// ---- Apple Events ----

std::mutex& apple_source_lock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<platform::apple_events::Source>& apple_source_override() {
    static std::shared_ptr<platform::apple_events::Source> source;
    return source;
}

// An installed override wins. Otherwise the system source is made once and kept, and a null system
// source means the platform offers none.
std::shared_ptr<platform::apple_events::Source> apple_event_source() {
    std::lock_guard guard(apple_source_lock());
    if (apple_source_override()) return apple_source_override();
    static const std::shared_ptr<platform::apple_events::Source> system = platform::apple_events::make_system_source();
    if (!system) throw base::RuntimeError("Apple Events exist on macOS only");
    return system;
}

}  // namespace

// ---- Shared core ----

Json extract_redirect_params(std::string_view url, const std::optional<std::vector<std::string>>& host_patterns) {
    if (host_patterns) {
        // The host: the authority after "//" (behind the scheme) up to "/", "?" or "#",
        // without user information and port, lower-cased.
        std::string host;
        std::size_t start = std::string_view::npos;
        const std::size_t colon = url.find(':');
        if (url.starts_with("//")) {
            start = 2;
        } else if (colon != std::string_view::npos && url.substr(colon + 1).starts_with("//")) {
            start = colon + 3;
        }
        if (start != std::string_view::npos) {
            // When no '/', '?' or '#' follows, npos minus start is huge, and substr takes the rest
            // of the URL.
            std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
            if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
                authority.remove_prefix(at + 1);
            }
            // For a bracketed IPv6 literal the host is the text inside the brackets, so "[::1]:80"
            // gives "::1". If ']' is missing, the length becomes huge and substr keeps everything
            // after '['.
            if (authority.starts_with('[')) {
                authority = authority.substr(1, authority.find(']') - 1);
            } else if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
                authority = authority.substr(0, port);
            }
            host = base::ascii_lower(authority);
        }
        // A host passes when it equals a pattern or ends with "." plus the pattern: the pattern
        // "b.c" admits "b.c" and "a.b.c" but not "ab.c". A URL with no authority has an empty
        // host.
        bool passes = false;
        for (const std::string& pattern : *host_patterns) {
            if (host == pattern || (host.size() > pattern.size() && host.ends_with(pattern) &&
                                    host[host.size() - pattern.size() - 1] == '.')) {
                passes = true;
                break;
            }
        }
        // A host that fails gives JSON null, which differs from the empty object of a URL that
        // passed but carried no parameters.
        if (!passes) return nullptr;
    }
    Json params = Json::object();
    std::size_t i = 0;
    // A name counts only right after '?', '&' or '#', so text such as "xcode=1" inside a value is
    // not read. A matched value is skipped whole, and the scan resumes at the '&' or '#' that
    // ended it: "?code=a&state=b#error=c" yields all three.
    while (i < url.size()) {
        const char c = url[i];
        bool matched = false;
        if (c == '?' || c == '&' || c == '#') {
            for (std::string_view name : PARAM_NAMES) {
                // value_start - 1 is where the '=' must stand; the bound test runs before that
                // index is read, so a name at the very end ("...&code") is rejected without
                // reading past the text.
                const std::size_t value_start = i + 1 + name.size() + 1;
                if (url.substr(i + 1, name.size()) != name || value_start > url.size() || url[value_start - 1] != '=') {
                    continue;
                }
                std::size_t value_end = value_start;
                while (value_end < url.size() && !ends_value(url[value_end])) ++value_end;
                // An empty value ("&code=&") counts as absent: the other names are tried, then the
                // scan moves on one character.
                if (value_end == value_start) continue;
                // A repeated name keeps its first place and takes the later value.
                params[std::string(name)] = std::string(url.substr(value_start, value_end - value_start));
                i = value_end;
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
    return params;
}

// Decodes up to max_passes times and stops early once a pass changes nothing: "%253D" becomes
// "%3D" after one pass and "=" after two.
std::string normalize_percent_encoding(std::string_view url, int max_passes) {
    std::string text(url);
    for (int pass = 0; pass < max_passes; ++pass) {
        std::string decoded = base::unicode::percent_decode(text);
        if (decoded == text) break;
        text = std::move(decoded);
    }
    return text;
}

void deliver(Callback kind, const std::string& url, const std::string& received) {
    struct Kind {
        CallbackSlot& slot;
        std::string_view message;
        int shown_passes;  // an Apple URL is stored as received, the others normalised
    };
    // Callback::Google, and any value the switch does not name, lands in the Google slot.
    const Kind k = [&]() -> Kind {
        switch (kind) {
            case Callback::Apple: return {detail::apple_slot(), "delivered callback: ", 0};
            case Callback::ResetPassword:
                return {detail::reset_password_slot(), "delivered reset-password callback: ", NORMALIZE_PASSES};
            case Callback::Google: break;
        }
        return {detail::google_slot(), "delivered Google callback: ", NORMALIZE_PASSES};
    }();
    {
        std::lock_guard guard(k.slot.lock);
        k.slot.url = url;
    }
    // Logs the URL as received, which redact_url shows decoded shown_passes times, the depth at
    // which the slot stores it: 0 for Apple, NORMALIZE_PASSES for the others.
    log(std::string(k.message) + base::quoted(logsafe::redact_url(received, k.shown_passes)));
    // Set last, so that a woken reader finds this URL (or a later one).
    k.slot.event.set();
}

namespace detail {

void log(std::string_view msg) { diag_log::tagged_log("[oauth_bridge] ", msg); }

fs::path callback_port_file() {
    const fs::path dir = paths::data_dir();
    // Private, as the diagnostics writer makes the same folder.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        std::error_code ec;
        if (err != EEXIST || !fs::is_directory(dir, ec)) base::OSError::raise_errno(err, dir.string());
    }
    return dir / PORT_FILE_NAME;
}

void focus_main_window() {
    kit::Kit& kit = kit::current();
    // Only the first window that kit.windows() lists is restored and shown; with no window open,
    // nothing happens.
    const auto windows = kit.windows();
    if (windows.empty()) return;
    std::shared_ptr<kit::Window> window = windows.front();
    // Posted, never waited for: a delivery may run on the main thread itself.
    kit.post_to_main([window] {
        const std::pair<const char*, void (kit::Window::*)()> steps[] = {
            {"restore", &kit::Window::restore},
            {"show", &kit::Window::show},
        };
        // Each step is tried on its own, so a failed restore still lets show run, and failures are
        // logged rather than thrown on the main thread.
        for (const auto& [name, step] : steps) {
            try {
                (window.get()->*step)();
            } catch (const std::exception& e) {
                log(std::string("window focus step ") + name + " failed: " + base::describe_error(e));
            }
        }
    });
}

void dispatch_callback_url(const std::string& url) {
    // Apple URLs are matched on the raw text and stored unchanged. App-open links are matched only
    // after percent-decoding, so an encoded prefix still routes.
    if (url.starts_with(APPLE_PREFIX)) {
        deliver(Callback::Apple, url, url);
        focus_main_window();
        return;
    }
    const std::string normalized = normalize_percent_encoding(url);
    if (normalized.starts_with(APP_OPEN_PREFIX)) {
        // A decoded link with "oid=" anywhere in it goes to the reset-password slot; any other
        // app-open link goes to the Google slot.
        if (normalized.find("oid=") != std::string::npos) {
            deliver(Callback::ResetPassword, normalized, url);
        } else {
            deliver(Callback::Google, normalized, url);
        }
        focus_main_window();
        return;
    }
    log("unrecognized custom-scheme callback, ignoring: " + base::quoted(logsafe::redact_url(url)));
}

void handle_get_url_event(const platform::apple_events::GetUrlEvent& event) {
    try {
        const std::optional<std::string> url = event.direct_object_text();
        // A missing direct object becomes an error, so it reaches the same log line. An empty URL
        // is ignored without a log line.
        if (!url) throw base::RuntimeError("the event has no direct-object parameter");
        if (!url->empty()) dispatch_callback_url(*url);
    } catch (const std::exception& e) {
        // Nothing may reach the event manager.
        log("URL scheme handler error: " + base::describe_error(e));
    } catch (...) {
        log("URL scheme handler error: Exception()");
    }
}

void set_reset_take_hook_for_tests(std::function<void()> hook) { reset_take_hook() = std::move(hook); }

void set_apple_event_source_for_tests(std::shared_ptr<platform::apple_events::Source> source) {
    std::lock_guard guard(apple_source_lock());
    apple_source_override() = std::move(source);
}

}  // namespace detail

// ---- Waits ----

Json open_google_signin(const Json& url, const Json& timeout) {
    return sign_in(detail::google_slot(), url, timeout, "pelmo://app-open (Google)");
}

Json open_apple_signin(const Json& url, const Json& timeout) {
    return sign_in(detail::apple_slot(), url, timeout, "signinwithapple://");
}

Json wait_for_reset_password_callback(const Json& timeout) {
    CallbackSlot& slot = detail::reset_password_slot();
    // Unlike sign_in(), nothing empties the slot before the wait, so a link delivered before this
    // call answers it at once.
    if (!slot.event.wait(timeout_seconds(timeout))) return Json{{"ok", false}, {"error", "timed out"}};
    std::optional<std::string> url;
    {
        std::lock_guard guard(slot.lock);
        // Taken out, leaving the slot empty, so one delivered link answers one wait.
        url = std::exchange(slot.url, std::nullopt);
        if (reset_take_hook()) reset_take_hook()();
        // Cleared under the lock: a link delivered after the take stores its URL only
        // after this, and sets the event again, so the next wait finds it.
        slot.event.clear();
    }
    return result_from_url(url);
}

Json log_diag(const Json& msg) {
    // One bound of masking work for the call, however many texts its value holds.
    logsafe::OneBound bound;
    // A text is handed to log() as it is; any other value is first turned into masked one-line
    // JSON.
    log("[frontend] " + (msg.is_string() ? msg.get<std::string>() : logsafe::redact_json(msg)));
    return nullptr;
}

// ---- The Apple Event path ----

void register_url_scheme_handler() {
    if (platform::os() != platform::Os::MacOS) throw base::RuntimeError("Apple Events exist on macOS only");
    // apple_event_source() throws when no source exists, so no handler is installed and the
    // success line is not logged.
    apple_event_source()->install_get_url_handler(detail::handle_get_url_event);
    log("registered macOS Apple Event handler for signinwithapple:// and pelmo://app-open");
}

void wait_briefly_for_stray_callback_and_forward(double timeout) {
    if (platform::os() != platform::Os::MacOS) return;
    const auto source = apple_event_source();
    // The shared application is created before the handler is installed and the run loop is
    // pumped.
    source->create_shared_application();
    register_url_scheme_handler();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::clamp(timeout, 0.0, 1e6)));
    CallbackSlot* slots[] = {&detail::apple_slot(), &detail::reset_password_slot(), &detail::google_slot()};
    const auto all_clear = [&] {
        for (CallbackSlot* slot : slots) {
            if (slot->event.is_set()) return false;
        }
        return true;
    };
    while (all_clear() && Clock::now() <= deadline) source->run_loop_once(0.1);
    const char* kinds[] = {"Apple", "reset-password", "Google"};
    // Each slot whose event is set and that holds a non-empty URL is forwarded, in the order
    // Apple, reset-password, Google.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!slots[i]->event.is_set()) continue;
        const std::optional<std::string> url = stored_url(*slots[i]);
        if (!url || url->empty()) continue;
        log(std::string("second instance caught a stray ") + kinds[i] + " callback, forwarding: " +
            base::quoted(logsafe::redact_url(*url)));
        // Forwards the stored form: the raw URL for Apple, the normalised one for app-open links.
        forward_callback_url(*url);
    }
}

}  // namespace core::oauth_bridge
