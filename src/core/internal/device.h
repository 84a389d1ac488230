#pragma once
// Test seams of core::device: the platform's answers come in as functions.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/net.h"

namespace core::device::detail {

// The text for a 48-bit address as the platform reports it ("" when it is multicast).
std::string mac_text(std::uint64_t node);

// device_mac() over another source of the address; a thrown error reads as none.
std::string device_mac_from(const std::function<std::optional<std::uint64_t>()>& node);

// network_speed() over another counter source and another pause.
base::Json network_speed_from(const std::function<platform::net::ByteCounters()>& read,
                              const std::function<void()>& pause);

}  // namespace core::device::detail
