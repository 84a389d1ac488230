// A second launch's side of the loopback callback relay: it reads the running instance's
// port file and hands its callback URL over, through the program's one HTTP client. The
// relay itself is callback_relay.cpp.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "core/internal/oauth_bridge.h"
#include "core/oauth_bridge.h"
#include "platform/https.h"
#include "platform/regular_file.h"

namespace core::oauth_bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Fresh connections a forwarder opens at most when the relay closes them unanswered (it
// makes room that way while a flood of local connections holds its places).
constexpr int MAX_ATTEMPTS = 16;

std::optional<std::size_t> decimal(std::string_view text) {
    std::size_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

struct PortFile {
    std::uint16_t port = 0;
    std::string token;
};

// A port file is some 70 bytes; anything much larger is not one.
constexpr std::size_t MAX_PORT_FILE = 4096;

std::optional<PortFile> read_port_file() {
    try {
        // Only a small regular file: anything else planted at the path could block this
        // launch, whose time-out covers only the network. The relay writes the file
        // itself, so a link in its place is someone else's.
        const std::string text = base::unicode::strip(
            platform::read_regular_file(detail::callback_port_file(), MAX_PORT_FILE, platform::Links::Refuse));
        const std::size_t line_end = text.find('\n');
        const std::string port_text = base::unicode::strip(std::string_view(text).substr(0, line_end));
        const auto port = decimal(port_text);
        if (!port || *port == 0 || *port > 65535) return std::nullopt;
        PortFile file{static_cast<std::uint16_t>(*port), {}};
        if (line_end != std::string::npos) {
            file.token = base::unicode::strip(std::string_view(text).substr(line_end + 1));
        }
        return file;
    } catch (...) {
        return std::nullopt;
    }
}

// The launch still ends as usual whatever came of the forward, so the log is where it shows.
bool undelivered(const std::string& why) {
    detail::log("could not forward the callback to the running instance: " + why);
    return false;
}

// The relay read the request and may have dispatched it before it failed or before its
// answer was late: sending it again could deliver it twice, and calling it lost may be
// wrong.
bool unconfirmed(const std::string& why) {
    detail::log("could not confirm that the running instance got the callback (it may or may not have it): " + why);
    return false;
}

}  // namespace

bool forward_callback_url(const std::string& url, double timeout) {
    return detail::forward_callback_url_through(platform::https::post_loopback, url, timeout);
}

namespace detail {

bool forward_callback_url_through(const LoopbackPoster& post_loopback, const std::string& url, double timeout) {
    try {
        const std::optional<PortFile> file = read_port_file();
        if (!file) return undelivered("no usable port file (is an instance running?)");
        const std::string address = "127.0.0.1:" + base::numbers::integer(static_cast<std::uint64_t>(file->port));
        platform::https::LoopbackPost post{.port = file->port, .body = url, .timeout = timeout};
        if (!file->token.empty()) post.headers.emplace_back("X-Relay-Token", file->token);
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(std::clamp(timeout, 0.0, 86'400.0)));
        using Outcome = platform::https::LoopbackAnswer::Outcome;
        for (int attempt = 1;; ++attempt) {
            const platform::https::LoopbackAnswer answer = post_loopback(post);
            switch (answer.outcome) {
                case Outcome::Answered:
                    if (answer.status >= 200 && answer.status < 300) return true;
                    if (answer.status == 500) {
                        return unconfirmed("the relay answered with status " +
                                           base::numbers::integer(static_cast<std::int64_t>(answer.status)));
                    }
                    return undelivered("the relay answered with status " +
                                       base::numbers::integer(static_cast<std::int64_t>(answer.status)));
                case Outcome::Unanswered:
                    // The relay answers every request it read: this one was closed before
                    // it was read, to make room for newer connections, and a fresh one is
                    // read like any other.
                    if (attempt < MAX_ATTEMPTS && Clock::now() < until) continue;
                    return undelivered("the relay at " + address + " closed " +
                                       base::numbers::integer(static_cast<std::int64_t>(attempt)) +
                                       " connections without an answer (" + answer.error + ")");
                case Outcome::Refused:
                    // Also what a reset right after the accept looks like, before the client
                    // saw its connection made; a refusal costs nothing to try again.
                    if (attempt < MAX_ATTEMPTS && Clock::now() < until) continue;
                    return undelivered("nothing listens at " + address + " (" + answer.error + ")");
                case Outcome::TimedOut:
                    return unconfirmed("no answer from " + address + " within " + base::numbers::json_scalar_text(timeout) +
                                       " s (" + answer.error + ")");
                case Outcome::Failed: break;
            }
            return undelivered(answer.error);
        }
    } catch (...) {
        return undelivered("the request could not be made");
    }
}

}  // namespace detail

}  // namespace core::oauth_bridge
