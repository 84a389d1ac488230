#pragma once
// Network facts of this machine (Linux): the system-wide byte counters and the hardware
// address. Both read the kernel's files afresh on every call and keep nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::net {

struct ByteCounters {
    std::uint64_t sent = 0;      // bytes transmitted, all interfaces summed
    std::uint64_t received = 0;  // bytes received, all interfaces summed
};

// Sums the counters of every interface listed in /proc/net/dev (loopback included).
// Throws the fitting OSError when the file cannot be read, ValueError when it cannot be
// understood.
ByteCounters byte_counters(const std::filesystem::path& proc_net_dev = "/proc/net/dev");

// The same from the text of such a file.
ByteCounters parse_net_dev(std::string_view text);

// The 48-bit hardware address of one network interface of this machine as a number, most
// significant octet first; nothing when no interface has a usable one. Interfaces under
// `sys_class_net` whose address is all zero (loopback), has the multicast bit set, or is
// not six octets long are passed over. Among the rest, interfaces backed by a device come
// first, then universally administered addresses, then the name's order, so the answer is
// stable from call to call. Throws the fitting OSError when the folder cannot be listed.
std::optional<std::uint64_t> hardware_address(const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace platform::net
