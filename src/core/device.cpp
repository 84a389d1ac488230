/*
 * Produces the answers device.h promises from readers passed in: mac_text turns a 48-bit node into
 * six colon-separated hex octets, and the `_from` functions wrap their readers in try/catch so
 * that any failure yields "" or zero counts. The public functions pass in the platform's address
 * and counter readers and a 500 ms sleep.
 */
#include "core/device.h"

#include <chrono>
#include <thread>

#include "base/hash.h"
#include "core/internal/device.h"
#include "platform/net.h"

namespace core::device {
namespace detail {

std::string mac_text(std::uint64_t node) {
    // The platform answers "none found" with a random multicast address.
    if ((node >> 40) & 1) return "";
    std::string text;
    // Shifts 40 down to 0 take the octets most significant first: node 0x001122334455 gives
    // "00:11:22:33:44:55".
    for (int shift = 40; shift >= 0; shift -= 8) {
        const char octet = static_cast<char>((node >> shift) & 0xff);
        if (!text.empty()) text.push_back(':');
        text += base::hash::to_hex(std::string_view(&octet, 1));
    }
    return text;
}

std::string device_mac_from(const std::function<std::optional<std::uint64_t>()>& node) {
    // The address only tags uploads for tracking; it must never be why one fails.
    try {
        const std::optional<std::uint64_t> found = node();
        return found ? mac_text(*found) : "";
    } catch (...) {
        return "";
    }
}

base::Json network_speed_from(const std::function<platform::net::ByteCounters()>& read,
                              const std::function<void()>& pause) {
    try {
        const platform::net::ByteCounters before = read();
        pause();
        const platform::net::ByteCounters after = read();
        const auto delta = [](std::uint64_t a, std::uint64_t b) {
            // Signed, so a counter that went back gives a negative figure; times two turns the 0.5
            // s window into per second: sent 1000 then 1500 gives 1000.
            return (static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a)) * 2;
        };
        base::Json sample = base::Json::object();
        sample["upload"] = delta(before.sent, after.sent);
        sample["download"] = delta(before.received, after.received);
        return sample;
    } catch (...) {
        base::Json zero = base::Json::object();
        zero["upload"] = 0;
        zero["download"] = 0;
        return zero;
    }
}

}  // namespace detail

std::string device_mac() {
    return detail::device_mac_from([] { return platform::net::hardware_address(); });
}

base::Json network_speed() {
    return detail::network_speed_from([] { return platform::net::byte_counters(); },
                                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
}

}  // namespace core::device
