// The running instance's side of the loopback callback relay: the server, its token and
// port file, and the rules each request is answered by. The forwarder (a second launch)
// is callback_forwarder.cpp; the slots the relay dispatches into are oauth_bridge.cpp.
#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/hash.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/internal/oauth_bridge.h"
#include "core/oauth_bridge.h"
#include "platform/http_request.h"
#include "platform/loopback_server.h"

namespace core::oauth_bridge {
namespace {

platform::http::ServerOptions relay_options() {
    return {
        // What one local client may send: a breach closes its connection without an answer.
        .limits = {.max_head = 16 * 1024, .max_body = 1024 * 1024, .timeout = std::chrono::seconds(3)},
        // Anything on the machine can connect: the requests of up to this many connections
        // are read side by side, so a silent client cannot hold the door. Requests are
        // still dispatched one at a time. A forwarder whose connection gives way to a flood
        // before its request came tries again on a fresh one.
        .max_open = 32,
        // A forwarder closes once it has its answer.
        .drain_time = std::chrono::milliseconds(500),
        .max_drain = 1024 * 1024,
        .stall = std::chrono::seconds(3),
        .on_stop = [](const std::string& why) { detail::log("callback relay stopped: " + why); },
    };
}

bool same_token(const std::optional<std::string>& given, const std::string& expected) {
    // The length is no secret (always 64); the bytes are compared in constant time.
    return given && given->size() == expected.size() &&
           CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

platform::http::Reply answer(int status, std::string_view reason, std::string_view body = {}) {
    platform::http::Headers headers;
    if (!body.empty()) {
        headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Content-Length", base::numbers::integer(static_cast<std::uint64_t>(body.size()))}};
    }
    return {platform::http::response_text("HTTP/1.0", status, reason, headers, body), {}, 0};
}

// 501 for another method, 403 without the right token, otherwise the URL is dispatched
// and 204 answered once the dispatch has returned, 500 when it failed. Every request read
// is answered: a forwarder takes a connection closed unanswered for one whose request was
// never read and sends the callback again, which would deliver it twice.
std::optional<platform::http::Reply> relay_answer(const std::string& token, const platform::http::Request& request) {
    if (request.method != "POST") {
        return answer(501, "Not Implemented", "Unsupported method (" + base::quoted(request.method) + ")\n");
    }
    if (!same_token(request.header("X-Relay-Token"), token)) return answer(403, "Forbidden");
    try {
        detail::dispatch_callback_url(base::unicode::utf8_with_replacement(request.body));
    } catch (...) {
        return answer(500, "Internal Server Error");
    }
    return answer(204, "No Content");
}

}  // namespace

void start_callback_relay() {
    auto token = std::make_shared<const std::string>(base::hash::to_hex(base::hash::random_bytes(32)));
    platform::http::LoopbackServer relay(
        relay_options(), [token](platform::http::Request& request) { return relay_answer(*token, request); });
    const std::string port = base::numbers::integer(static_cast<std::uint64_t>(relay.port()));
    // Owner-only from its creation, and renamed into place whole, so no other user and no
    // forwarder ever reads a partial file.
    base::files::write_replace(detail::callback_port_file(), port + "\n" + *token, 0600);
    relay.start_for_life();
    detail::log("callback relay listening on 127.0.0.1:" + port);
}

}  // namespace core::oauth_bridge
