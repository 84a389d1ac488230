// The artifact download: streamed into the updates folder and kept under its final name
// only once it has exactly the signed size and SHA-256.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/numbers.h"
#include "base/text.h"
#include "core/paths.h"
#include "core/update/internal/updater.h"
#include "platform/https.h"

namespace core::update::updater {

namespace fs = std::filesystem;
using base::Json;
using detail::Clock;
namespace https = platform::https;

namespace {

std::string artifact_name(const std::string& url) {
    const std::string before_query = url.substr(0, url.find('?'));
    const auto slash = before_query.rfind('/');
    return slash == std::string::npos ? before_query : before_query.substr(slash + 1);
}

std::optional<std::int64_t> signed_size(const Json& size) {
    if (size.is_number_unsigned()) {
        const auto v = size.get<std::uint64_t>();
        if (v >= 1 && v <= static_cast<std::uint64_t>(MAX_ARTIFACT_BYTES)) return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (size.is_number_integer()) {
        const auto v = size.get<std::int64_t>();
        if (v >= 1 && v <= MAX_ARTIFACT_BYTES) return v;
    }
    return std::nullopt;  // booleans, floats, text, null
}

// A decimal integer with optional surrounding white space and sign, as HTTP clients
// read the header.
std::optional<std::int64_t> parse_content_length(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return INT64_MAX;  // all digits but too large: certainly not the signed size
    }
    return negative ? -value : value;
}

// Up to `want` bytes: the client hands out what it has buffered, so pieces are gathered
// until `want` is reached or the body ends, one idle time-out per wait.
std::string read_chunk(https::GetResponse& response, std::size_t want, double idle, Clock::time_point deadline) {
    std::string chunk;
    while (chunk.size() < want) {
        const double remaining = detail::seconds_left(deadline);
        if (remaining <= 0) break;  // the caller's deadline test reports it
        std::string piece = response.read(want - chunk.size(), std::min(idle, remaining));
        if (piece.empty()) break;
        chunk += piece;
    }
    return chunk;
}

void remove_partial(const fs::path& partial) {
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) base::OSError::raise_errno(errno, partial.string());
}

}  // namespace

fs::path download(const std::string& url, const Json& sha256, const Json& size, const ProgressFn& on_progress) {
    const fs::path folder = core::paths::data_dir() / "updates";
    fs::create_directories(folder);
    const std::string name = artifact_name(url);
    const fs::path final_path = folder / name;
    const fs::path partial = folder / (name + ".part");

    const auto expected = signed_size(size);
    if (!expected) throw UpdateError("artifact has an invalid signed size");
    const std::int64_t total = *expected;

    base::hash::Sha256 digest;
    std::int64_t received = 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(DOWNLOAD_TIMEOUT));
    const std::string deadline_message = "artifact download exceeded its total deadline";
    const double idle = std::min(DOWNLOAD_IDLE_TIMEOUT, DOWNLOAD_TIMEOUT);

    // From the request on, whatever goes wrong removes the partial file before it leaves.
    try {
        std::optional<https::GetResponse> response;
        try {
            response.emplace(https::GetResponse::open(
                {.url = url, .user_agent = "Tavlin", .operation_timeout = idle, .follow_redirects = true}));
        } catch (const https::TransportError& e) {
            // The client refuses a Content-Length that is not a number before we see it.
            if (std::string_view(e.what()).find("Content-Length") != std::string_view::npos)
                throw UpdateError("invalid artifact Content-Length");
            throw;
        }
        const auto content_length = response->header("Content-Length");
        if (content_length && !content_length->empty()) {
            const auto value = parse_content_length(*content_length);
            if (!value) throw UpdateError("invalid artifact Content-Length");
            if (*value != total)
                throw UpdateError("artifact Content-Length " + base::numbers::integer(*value) +
                                  " does not match signed size " + base::numbers::integer(total));
        }
        // O_NOFOLLOW: a link planted at the partial file's place must not redirect the
        // write elsewhere; the open fails and the clean-up removes the link itself.
        base::UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) base::OSError::raise_errno(errno, partial.string());
        while (true) {
            if (detail::seconds_left(deadline) <= 0) throw UpdateError(deadline_message);
            // One byte beyond the signed size is asked for, so a longer body shows itself
            // on the read that should have been the last.
            const auto want = std::min<std::int64_t>(static_cast<std::int64_t>(detail::CHUNK), total - received + 1);
            const std::string chunk = read_chunk(*response, static_cast<std::size_t>(want), idle, deadline);
            if (Clock::now() > deadline) throw UpdateError(deadline_message);
            if (chunk.empty()) break;
            received += static_cast<std::int64_t>(chunk.size());
            // The chunk that crosses the signed size is neither written nor hashed.
            if (received > total) throw UpdateError("artifact exceeded its signed size");
            base::files::write_all(out.get(), chunk);
            digest.update(chunk);
            if (on_progress) on_progress(received, total);
        }
        if (out.close() != 0) base::OSError::raise_errno(errno, partial.string());
        response.reset();
        if (received != total)
            throw UpdateError("artifact ended at " + base::numbers::integer(received) + " bytes, expected signed size " +
                              base::numbers::integer(total));
        if (!sha256.is_string()) throw base::TypeError("expected sha256 to be text");
        const std::string got = digest.hex_digest();
        if (base::ascii_lower(sha256.get<std::string>()) != got)
            throw UpdateError("SHA-256 mismatch: expected " + sha256.get<std::string>() + ", got " + got);
        if (::rename(partial.c_str(), final_path.c_str()) != 0) base::OSError::raise_errno(errno, partial.string());
    } catch (...) {
        remove_partial(partial);
        throw;
    }
    detail::log("downloaded " + name + " (" + base::numbers::integer(received) + " bytes, hash verified)");
    return final_path;
}

}  // namespace core::update::updater
