/*
 * Lists the mounted partitions whose file-system type is backed by a block device (plus zfs) by
 * reading /proc/filesystems and /proc/self/mounts, and reports a mount point's space through
 * statvfs. A test source, guarded by one mutex, can stand in for either answer:
 * physical_partitions and usage ask it first and read the system only when it is unset or lacks
 * that function. The parsing steps take plain text, so tests can feed tables of their own.
 */
#include "platform/mounts.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "platform/internal/mounts.h"
#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"

namespace platform::mounts {
namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Source>& test_source() {
    static auto* source = new std::optional<Source>();  // never destroyed: read by late threads
    return *source;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// ZFS datasets are no block device of their own, yet they are disks the user plugged in.
constexpr std::string_view EXTRA_PHYSICAL_TYPES[] = {"zfs"};

std::vector<Partition> real_partitions() {
    auto physical = detail::physical_fstypes(base::files::read_all("/proc/filesystems"));
    return detail::parse_mount_table(base::files::read_all("/proc/self/mounts"), physical);
}

Usage real_usage(const std::string& mountpoint) {
    struct statvfs st {};
    if (::statvfs(mountpoint.c_str(), &st) != 0) base::OSError::raise_errno(errno);
    Usage u;
    // Some file systems report a zero fragment size; the block size is the unit then.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    u.total = std::uint64_t(st.f_blocks) * unit;
    // f_bavail excludes blocks reserved for the superuser, so free plus used can fall short of
    // total.
    u.free = std::uint64_t(st.f_bavail) * unit;
    u.used = (std::uint64_t(st.f_blocks) - std::uint64_t(st.f_bfree)) * unit;
    const double in_use = double(u.used) + double(u.free);
    // The share is of the space open to ordinary users, with reserved blocks left out: used 30 and
    // free 70 blocks gives 30.0. With no such space at all it is 0.0.
    u.percent = in_use > 0 ? base::numbers::round_half_even(double(u.used) / in_use * 100.0, 1) : 0.0;
    return u;
}

}  // namespace

namespace detail {

std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded. "\040" gives 0*64 + 4*8 + 0
        // = 32, a blank. A shorter or non-octal sequence is copied as written.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            out.push_back(char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<std::string> physical_fstypes(std::string_view text) {
    std::vector<std::string> types;
    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // Lines read "nodev\ttmpfs" for virtual file systems and "\text4" for real ones.
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        // Any first column that contains "nodev" marks the type as virtual.
        if (line.substr(0, tab).find("nodev") != std::string_view::npos) continue;
        auto name = line.substr(tab + 1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.remove_suffix(1);
        if (!name.empty()) types.emplace_back(name);
    }
    // zfs is appended unconditionally, even when /proc/filesystems already lists it.
    for (auto extra : EXTRA_PHYSICAL_TYPES) types.emplace_back(extra);
    return types;
}

std::vector<Partition> parse_mount_table(std::string_view table, const std::vector<std::string>& physical) {
    std::vector<Partition> parts;
    while (!table.empty()) {
        auto eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        // Runs of blanks and tabs count as one separator, since empty pieces are never kept. Only
        // the first four fields are split; the rest of the line is ignored.
        while (pos < line.size() && fields.size() < 4) {
            auto next = line.find_first_of(" \t", pos);
            if (next == std::string_view::npos) next = line.size();
            if (next > pos) fields.push_back(line.substr(pos, next - pos));
            pos = next + 1;
        }
        if (fields.size() < 4) continue;
        Partition p{decode_mount_field(fields[0]), decode_mount_field(fields[1]), decode_mount_field(fields[2]),
                    decode_mount_field(fields[3])};
        // The check is made after decoding, so only a literal "none" device is skipped.
        if (p.device.empty() || p.device == "none") continue;
        // The type must match a listed name exactly, case included.
        if (std::find(physical.begin(), physical.end(), p.fstype) == physical.end()) continue;
        parts.push_back(std::move(p));
    }
    return parts;
}

}  // namespace detail

std::vector<Partition> physical_partitions() {
    {
        std::lock_guard lock(source_mutex());
        // The test callback runs with the mutex held, so it must not call set_source_for_tests.
        if (test_source() && test_source()->partitions) return test_source()->partitions();
    }
    return real_partitions();
}

Usage usage(const std::string& mountpoint) {
    {
        std::lock_guard lock(source_mutex());
        if (test_source() && test_source()->usage) return test_source()->usage(mountpoint);
    }
    return real_usage(mountpoint);
}

void set_source_for_tests(std::optional<Source> source) {
    std::lock_guard lock(source_mutex());
    test_source() = std::move(source);
}

}  // namespace platform::mounts
