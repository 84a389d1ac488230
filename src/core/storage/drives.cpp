/*
 * Lists the external drives mounted now. get_drives reads the partitions, keeps those that the
 * rule for the current system calls external, and records each one's mount point, name, device and
 * usage. external_roots reduces that list to mount points. On macOS each candidate under /Volumes
 * also costs one diskutil run.
 */
#include "core/storage/drives.h"

// Drive detection: the external drives mounted now, from the mount table and the
// system's own word on each disk.
#include <cstdlib>

#include "base/numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/storage/internal/drives.h"
#include "platform/mounts.h"
#include "platform/os.h"

namespace core::storage::drives {
namespace {

using platform::Os;
using platform::mounts::Partition;

// Bounds each diskutil run, so a disk that does not answer is judged not external rather than
// stalling the listing.
constexpr double DISKUTIL_TIMEOUT_SECONDS = 5.0;

// The first character of a text (a whole UTF-8 sequence), upper-cased where it is a letter
// of the drive-letter alphabet.
std::string first_char_upper(std::string_view text) {
    if (text.empty()) return {};
    std::size_t len = 1;
    // The lead byte gives the sequence length: 0xC3 for "é" means 2 bytes, and "d:" gives "D". The
    // min keeps a truncated sequence in range.
    unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    return base::ascii_upper(text.substr(0, std::min(len, text.size())));
}

bool is_external_windows(const Partition& p) {
    const std::string opts = base::unicode::lower(p.opts);
    // The options are lower-cased first, so "CDROM" is excluded as well as "cdrom".
    for (std::string_view bad : {"cdrom", "remote", "ramdisk"})
        if (opts.find(bad) != std::string::npos) return false;
    // Read anew for each partition, as the environment may change between them.
    const char* env = std::getenv("SystemDrive");
    // An unset SystemDrive counts as "C:". Device "d:\" gives "D", which differs from "C", so the
    // drive is external.
    const std::string system_drive = first_char_upper(env ? env : "C:");
    return first_char_upper(p.device) != system_drive;
}

bool is_external(Os os, const Partition& p) {
    switch (os) {
        // Both tests must hold: a volume under /Volumes that diskutil calls internal is left out.
        case Os::MacOS: return p.mountpoint.starts_with("/Volumes/") && detail::is_external_mac(p.device);
        case Os::Windows: return is_external_windows(p);
        // Linux judges by mount point alone; no device is queried.
        case Os::Linux: return p.mountpoint.starts_with("/media/") || p.mountpoint.starts_with("/mnt/");
        case Os::Other: break;
    }
    return false;
}

std::string drive_name(const Partition& p) {
    std::string_view mp = p.mountpoint;
    while (!mp.empty() && mp.back() == '/') mp.remove_suffix(1);
    auto slash = mp.rfind('/');
    std::string_view last = slash == std::string_view::npos ? mp : mp.substr(slash + 1);
    return last.empty() ? p.device : std::string(last);
}

base::Json drive_info(const Partition& p) {
    const auto usage = platform::mounts::usage(p.mountpoint);
    base::Json info = base::Json::object();
    info["path"] = p.mountpoint;
    info["name"] = drive_name(p);
    info["device"] = p.device;
    info["total"] = fmt_size(double(usage.total));
    info["used"] = fmt_size(double(usage.used));
    info["free"] = fmt_size(double(usage.free));
    // Rounded half to even at one decimal, so 12.25 becomes 12.2.
    info["percent"] = base::numbers::round_half_even(usage.percent, 1);
    return info;
}

}  // namespace

std::string fmt_size(double size) {
    // Each step divides by 1024: 1536 gives "1.5 KB" and 1023 gives "1023.0 B". Anything of 1024
    // TB or more ends as PB.
    for (const char* unit : {"B", "KB", "MB", "GB", "TB"}) {
        if (size < 1024.0) return base::numbers::fixed(size, 1) + " " + unit;
        size /= 1024.0;
    }
    return base::numbers::fixed(size, 1) + " PB";
}

base::Json get_drives() {
    const Os os = platform::os();
    const auto partitions = platform::mounts::physical_partitions();
    base::Json drives = base::Json::array();
    for (const auto& p : partitions) {
        try {
            if (!is_external(os, p)) continue;
            drives.push_back(drive_info(p));
        } catch (const std::exception&) {
            // A drive whose usage cannot be read (pulled out half-way, say) is simply not
            // offered; the others still are.
        }
    }
    return drives;
}

std::vector<std::string> external_roots() {
    std::vector<std::string> roots;
    // Each call runs a fresh get_drives, including its usage reads and any diskutil runs.
    for (const auto& d : get_drives()) roots.push_back(d["path"].get<std::string>());
    return roots;
}

namespace detail {

bool is_external_mac(const std::string& device) {
    base::process::RunResult r;
    try {
        base::process::RunOptions opts;
        opts.timeout_seconds = DISKUTIL_TIMEOUT_SECONDS;
        // A launch failure, such as diskutil being missing, throws here and counts as not
        // external.
        r = base::process::run({"diskutil", "info", device}, opts);
    } catch (const std::exception&) {
        return false;
    }
    // Output that is not valid UTF-8 is not parsed at all.
    if (r.timed_out || r.exit_code != 0 || !base::unicode::is_valid_utf8(r.out)) return false;
    // The first line carrying either label decides. "Removable Media: Removable" or "Yes" gives
    // true, while "Fixed" gives false.
    for (const std::string& line : base::split_lines(r.out)) {
        if (line.find("Device Location") != std::string_view::npos)
            return line.find("External") != std::string_view::npos;
        auto label = line.find("Removable Media");
        if (label != std::string_view::npos) {
            auto rest = line.substr(label + std::string_view("Removable Media").size());
            return rest.find("Removable") != std::string_view::npos || rest.find("Yes") != std::string_view::npos;
        }
    }
    return false;
}

}  // namespace detail

}  // namespace core::storage::drives
