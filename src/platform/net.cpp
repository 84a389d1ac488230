/*
 * Reads Linux network facts fresh on each call. parse_net_dev walks the text of /proc/net/dev line
 * by line, skips the header lines, and adds the first receive and the first transmit column of
 * each interface line into one total. byte_counters reads the file and hands the text to
 * parse_net_dev. hardware_address lists the interface folders, turns each address file into a
 * 48-bit number through parse_address, drops unusable ones, ranks the rest and returns the first.
 */
#include "platform/net.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace platform::net {
namespace {

// The first octet fills bits 40 to 47 of the number, so its lowest bit, the multicast bit, is bit
// 40: 01:00:5e:00:00:01 has it set.
constexpr std::uint64_t MULTICAST_BIT = std::uint64_t{1} << 40;
// The second-lowest bit of the first octet marks a locally administered address: 02:00:00:00:00:01
// has it set.
constexpr std::uint64_t LOCAL_BIT = std::uint64_t{1} << 41;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Runs of blanks count as one separator, and leading or trailing blanks yield no empty field: "
// 12\t 34 " gives {"12", "34"}.
std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

std::uint64_t counter(std::string_view field) {
    std::uint64_t value = 0;
    // from_chars takes no sign and stops at the first non-digit, so "-1", "12k" and a value above
    // 2^64-1 all fail here.
    const auto r = std::from_chars(field.data(), field.data() + field.size(), value);
    if (r.ec != std::errc() || r.ptr != field.data() + field.size()) {
        throw base::ValueError("unreadable network counter: '" + std::string(field) + "'");
    }
    return value;
}

// "aa:bb:cc:dd:ee:ff" (with or without a line break) to its number; nothing for any
// other form (a longer InfiniBand address, an empty file of a tunnel).
std::optional<std::uint64_t> parse_address(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || is_blank(text.back()))) text.remove_suffix(1);
    // Six two-digit octets and five colons make 17 characters; this check is what keeps the
    // indexing below in bounds.
    if (text.size() != 17) return std::nullopt;
    std::uint64_t value = 0;
    for (int octet = 0; octet < 6; ++octet) {
        const std::size_t at = static_cast<std::size_t>(octet) * 3;
        // Octet k starts at 3k, so its colon sits at 3k-1.
        if (octet > 0 && text[at - 1] != ':') return std::nullopt;
        unsigned byte = 0;
        const auto r = std::from_chars(text.data() + at, text.data() + at + 2, byte, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + at + 2) return std::nullopt;
        // Each octet shifts the earlier ones up: 00:11:22:33:44:55 gives 0x001122334455.
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace

ByteCounters parse_net_dev(std::string_view text) {
    ByteCounters total;
    bool any = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Past the last line this runs beyond the size, which ends the loop.
        start = end + 1;
        // The two header lines hold a '|' and no interface name followed by ':'.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) continue;
        const std::vector<std::string_view> fields = fields_of(line.substr(colon + 1));
        // Eight receive columns, then the transmit columns: bytes are the first of each.
        if (fields.size() < 9) throw base::ValueError("unreadable network counters line: '" + std::string(line) + "'");
        total.received += counter(fields[0]);
        // Column 8 is the first transmit column, the bytes sent.
        total.sent += counter(fields[8]);
        any = true;
    }
    // Text holding only headers or blank lines lands here.
    if (!any) throw base::ValueError("no network interface counters");
    return total;
}

ByteCounters byte_counters(const std::filesystem::path& proc_net_dev) {
    return parse_net_dev(base::files::read_all(proc_net_dev));
}

std::optional<std::uint64_t> hardware_address(const std::filesystem::path& sys_class_net) {
    struct Candidate {
        bool virtual_only;
        bool locally_administered;
        std::string name;
        std::uint64_t address;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    std::filesystem::directory_iterator it(sys_class_net, ec);
    if (ec) base::OSError::raise_errno(ec.value(), sys_class_net.string());
    for (const auto& entry : it) {
        const std::filesystem::path folder = entry.path();
        const auto text = base::files::try_read_all(folder / "address");
        if (!text) continue;
        const auto address = parse_address(*text);
        if (!address || *address == 0 || (*address & MULTICAST_BIT) != 0) continue;
        struct stat st {};
        // stat follows the link, so a dangling device link counts as absent.
        const bool has_device = ::stat((folder / "device").c_str(), &st) == 0;
        candidates.push_back({!has_device, (*address & LOCAL_BIT) != 0, folder.filename().string(), *address});
    }
    if (candidates.empty()) return std::nullopt;
    // false sorts before true, so device-backed, universally administered addresses win, then the
    // smaller name: eth0 beats wlan0 when both have a device and a universal address.
    const auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.virtual_only, a.locally_administered, a.name) <
               std::tie(b.virtual_only, b.locally_administered, b.name);
    });
    return best->address;
}

}  // namespace platform::net
