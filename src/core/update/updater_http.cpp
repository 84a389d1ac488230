// The update channel's bounded fetch, on the program's one HTTPS client (its TLS trust is
// the shipped CA bundle alone).
#include <algorithm>

#include "base/numbers.h"
#include "core/update/internal/updater.h"
#include "platform/https.h"

namespace core::update::updater::detail {

double seconds_left(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

namespace {
const std::string DEADLINE_MESSAGE = "update fetch exceeded its total deadline";
}  // namespace

std::string read_limited(const ReadBody& read, std::int64_t byte_limit, Clock::time_point deadline,
                         double idle_timeout) {
    std::string body;
    while (true) {
        const double remaining = seconds_left(deadline);
        if (remaining <= 0) throw UpdateError(DEADLINE_MESSAGE);
        // Never more than one byte beyond the limit, so an oversized body shows itself
        // after at most limit + 1 bytes.
        const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(FETCH_CHUNK),
                                                 byte_limit + 1 - static_cast<std::int64_t>(body.size()));
        std::string chunk = read(static_cast<std::size_t>(want), std::min(idle_timeout, remaining));
        // Before the end-of-body test: a final read that returns late still fails.
        if (Clock::now() > deadline) throw UpdateError(DEADLINE_MESSAGE);
        if (chunk.empty()) return body;
        body += chunk;
        if (static_cast<std::int64_t>(body.size()) > byte_limit)
            throw UpdateError("update fetch exceeded its " + base::numbers::integer(byte_limit) + "-byte limit");
    }
}

std::string fetch_limited(const std::string& url, const std::string& ua, std::int64_t byte_limit,
                          Clock::time_point deadline, double idle_timeout) {
    const double remaining = seconds_left(deadline);
    if (remaining <= 0) throw UpdateError(DEADLINE_MESSAGE);
    // The deadline goes with the request: a server that keeps the opening busy (a header
    // line now and then, redirect after redirect) must not hold the launch past it.
    auto response = platform::https::GetResponse::open({.url = url,
                                                             .user_agent = ua,
                                                             .operation_timeout = std::min(idle_timeout, remaining),
                                                             .follow_redirects = true,
                                                             .deadline = deadline});
    return read_limited([&response](std::size_t max_bytes, double timeout) { return response.read(max_bytes, timeout); },
                        byte_limit, deadline, idle_timeout);
}

}  // namespace core::update::updater::detail
