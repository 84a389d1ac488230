// The update channel's bounded fetch, on the program's one HTTPS client (its TLS trust is
// the shipped CA bundle alone).
#include <algorithm>

#include "base/numbers.h"
#include "core/internal/updater.h"
#include "core/storage/https.h"

namespace core::updater::internal {

double seconds_left(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

std::string fetch_limited(const std::string& url, const std::string& ua, std::int64_t byte_limit,
                          Clock::time_point deadline, double idle_timeout) {
    const std::string deadline_message = "update fetch exceeded its total deadline";
    double remaining = seconds_left(deadline);
    if (remaining <= 0) throw UpdateError(deadline_message);
    auto response = core::storage::https::GetResponse::open(
        {.url = url, .user_agent = ua, .operation_timeout = std::min(idle_timeout, remaining), .follow_redirects = true});
    std::string body;
    while (true) {
        remaining = seconds_left(deadline);
        if (remaining <= 0) throw UpdateError(deadline_message);
        // Never more than one byte beyond the limit, so an oversized body shows itself
        // after at most limit + 1 bytes.
        const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(FETCH_CHUNK),
                                                 byte_limit + 1 - static_cast<std::int64_t>(body.size()));
        std::string chunk = response.read(static_cast<std::size_t>(want), std::min(idle_timeout, remaining));
        // Before the end-of-body test: a final read that returns late still fails.
        if (Clock::now() > deadline) throw UpdateError(deadline_message);
        if (chunk.empty()) return body;
        body += chunk;
        if (static_cast<std::int64_t>(body.size()) > byte_limit)
            throw UpdateError("update fetch exceeded its " + base::numbers::integer(byte_limit) + "-byte limit");
    }
}

}  // namespace core::updater::internal
