#include "core/storage/drives.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include <unicode/ucasemap.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/unicode.h"
#include "platform/dir.h"
#include "platform/mounts.h"
#include "platform/os.h"

namespace core::storage::drives {
namespace {

using platform::Os;
using platform::mounts::Partition;

// ---------------------------------------------------------------- drive detection

constexpr double DISKUTIL_TIMEOUT_SECONDS = 5.0;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The first character of a text (a whole UTF-8 sequence), upper-cased where it is a letter
// of the drive-letter alphabet.
std::string first_char_upper(std::string_view text) {
    if (text.empty()) return {};
    std::size_t len = 1;
    unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    std::string out(text.substr(0, std::min(len, text.size())));
    out[0] = ascii_upper(out[0]);
    return out;
}

bool is_external_windows(const Partition& p) {
    const std::string opts = base::unicode::lower(p.opts);
    for (std::string_view bad : {"cdrom", "remote", "ramdisk"})
        if (opts.find(bad) != std::string::npos) return false;
    // Read anew for each partition, as the environment may change between them.
    const char* env = std::getenv("SystemDrive");
    const std::string system_drive = first_char_upper(env ? env : "C:");
    return first_char_upper(p.device) != system_drive;
}

bool is_external(Os os, const Partition& p) {
    switch (os) {
        case Os::MacOS: return p.mountpoint.starts_with("/Volumes/") && detail::is_external_mac(p.device);
        case Os::Windows: return is_external_windows(p);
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
    info["percent"] = base::numbers::round_half_even(usage.percent, 1);
    return info;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// ---------------------------------------------------------------- path gate

// True when `path` is `root` or lies below it, component by component (both written
// without empty or trailing components).
bool lies_under(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

struct Resolved {
    std::string path;
    std::optional<struct stat> st;  // of the file the path names, links followed
};

std::optional<std::string> libc_real_path(const std::string& written) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(written.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool has_parent_component(std::string_view written) {
    return written.ends_with("/..") || written.find("/../") != std::string_view::npos;
}

// Opens a written path without following any link on the way. Nothing where the kernel
// or a seccomp filter does not offer openat2, or where a link is in the way (ELOOP).
std::optional<base::UniqueFd> open_link_free(const std::string& written, int* error) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, written.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(int(fd));
    *error = errno;
#else
    (void)written;
    *error = ENOSYS;
#endif
    return std::nullopt;
}

// The real path of a written path, and with `with_stat` the metadata of the file it names
// (links followed). A path that reaches its file without passing a link and without ".."
// is its own real path, which one openat2 proves; otherwise the kernel tells the real
// path of a descriptor through /proc, and the C library's resolution stands in where /proc
// cannot tell. A scan pays this for every clip, so each step counts.
std::optional<Resolved> resolve(const std::string& written, bool with_stat) {
    Resolved r;
    int error = 0;
    auto fd = has_parent_component(written) ? std::nullopt : open_link_free(written, &error);
    if (fd) {
        r.path = written;
    } else {
        if (error != 0 && error != ELOOP && error != ENOSYS && error != EPERM && error != EAGAIN && error != E2BIG)
            return std::nullopt;  // missing, not searchable, not a folder: the real path cannot be formed
        fd.emplace(::open(written.c_str(), O_PATH | O_CLOEXEC));
        if (!*fd) return std::nullopt;
        char proc[64] = "/proc/self/fd/";
        auto [end, ec] = std::to_chars(proc + 14, proc + sizeof proc - 1, fd->get());
        *end = '\0';
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlink(proc, buf, sizeof buf);
        if (ec == std::errc() && n > 0 && std::size_t(n) < sizeof buf && buf[0] == '/' &&
            !std::string_view(buf, std::size_t(n)).ends_with(" (deleted)")) {
            r.path.assign(buf, std::size_t(n));
        } else {
            auto fallback = libc_real_path(written);
            if (!fallback) return std::nullopt;
            r.path = std::move(*fallback);
        }
    }
    if (with_stat) {
        struct stat st {};
        if (::fstat(fd->get(), &st) == 0) r.st = st;
    }
    return r;
}

std::string shown_type_name(const base::Json& v) {
    switch (v.type()) {
        case base::Json::value_t::null: return "NoneType";
        case base::Json::value_t::boolean: return "bool";
        case base::Json::value_t::number_integer:
        case base::Json::value_t::number_unsigned: return "int";
        case base::Json::value_t::number_float: return "float";
        case base::Json::value_t::string: return "str";
        case base::Json::value_t::array: return "list";
        case base::Json::value_t::object: return "dict";
        default: return "object";
    }
}

const std::string& path_text(const base::Json& path) {
    if (!path.is_string())
        throw base::TypeError("argument should be a str or an os.PathLike object where __fspath__ returns a str, not '" +
                              shown_type_name(path) + "'");
    return path.get_ref<const std::string&>();
}

// No link-like component between the root's written form and the path's: the root and
// everything above it are trusted, so a mount point reached through a link keeps working.
bool link_free_below(const std::string& written, const std::string& written_root) {
    std::size_t pos = written_root == "/" ? 0 : written_root.size();
    while (pos < written.size()) {
        std::size_t next = written.find('/', pos + 1);
        if (next == std::string::npos) next = written.size();
        if (detail::is_link_like(written.substr(0, next))) return false;
        pos = next;
    }
    return true;
}

// ---------------------------------------------------------------- listings

// Full Unicode upper-casing (the "type" column shows "ß" as "SS", as the page expects of
// upper()); bytes that are not UTF-8 are left as they are.
std::string upper(const std::string& text) {
    if (!base::unicode::is_valid_utf8(text)) {
        std::string out = text;
        for (char& c : out) c = ascii_upper(c);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                             &ucasemap_close);
    if (U_FAILURE(status)) throw base::RuntimeError("cannot open the case map");
    std::string out(text.size() * 3 + 4, '\0');
    int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), int32_t(out.size()), text.data(), int32_t(text.size()),
                                     &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(std::size_t(n), '\0');
        n = ucasemap_utf8ToUpper(map.get(), out.data(), n, text.data(), int32_t(text.size()), &status);
    }
    if (U_FAILURE(status)) throw base::RuntimeError("cannot upper-case a file name");
    out.resize(std::size_t(n));
    return out;
}

// The part after the last dot, when that dot is neither the first nor the last character.
std::optional<std::string> extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return name.substr(dot + 1);
}

void append_two(std::string& out, int v) {
    out.push_back(char('0' + (v / 10) % 10));
    out.push_back(char('0' + v % 10));
}

// "%Y-%m-%d  %H:%M" of a file time in local time; locale-free on purpose.
std::string modified_text(double mtime) {
    const auto t = base::clock::from_timestamp(mtime);
    std::string out;
    char year[16];
    auto [end, ec] = std::to_chars(year, year + sizeof year, t.year);
    (void)ec;
    for (auto len = end - year; len < 4; ++len) out.push_back('0');
    out.append(year, end);
    out.push_back('-');
    append_two(out, t.month);
    out.push_back('-');
    append_two(out, t.day);
    out += "  ";
    append_two(out, t.hour);
    out.push_back(':');
    append_two(out, t.minute);
    return out;
}

double mtime_of(const struct stat& st) { return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9; }

bool is_hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// Whether an entry is a folder in its own right, links not followed. Nothing when the
// entry vanished; throws the fitting OSError when it cannot be examined.
bool is_dir_no_follow(const std::string& folder, const platform::dir::Entry& e) {
    if (e.type != platform::dir::Type::Unknown) return e.type == platform::dir::Type::Dir;
    struct stat st {};
    if (::lstat(platform::dir::join(folder, e.name).c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        base::OSError::raise_errno(errno);
    }
    return S_ISDIR(st.st_mode);
}


constexpr std::string_view TESLA_FOLDER_NAME = "teslacam";
constexpr std::string_view RECENT_FOLDER_NAME = "recentclips";

base::Json structure(bool ok, const char* reason) {
    base::Json out = base::Json::object();
    out["ok"] = ok;
    out["reason"] = reason ? base::Json(reason) : base::Json(nullptr);
    return out;
}


std::optional<Resolved> gate(std::string_view path, const std::vector<std::string>& roots, bool regular_file) {
    // Cut short at the NUL, the path would name another file than the one asked about.
    if (path.find('\0') != std::string_view::npos) throw base::ValueError("embedded null character in path");
    std::string written;
    try {
        written = detail::written_path(path);
    } catch (const base::OSError&) {
        return std::nullopt;  // a relative path while the working folder is gone
    }
    auto resolved = resolve(written, regular_file);
    if (!resolved) return std::nullopt;
    const std::string& real = resolved->path;
    for (const auto& root : roots) {
        if (root.find('\0') != std::string::npos) continue;
        std::string written_root;
        try {
            written_root = detail::written_path(root);
        } catch (const std::exception&) {
            continue;
        }
        const auto real_root = resolve(written_root, false);
        if (!real_root) continue;
        if (!lies_under(real, real_root->path)) continue;
        if (!lies_under(written, written_root)) continue;
        // A real path is made of entries that are no links, so when the written path is its
        // own real path every entry below the root has just been examined and found plain;
        // the walk would only repeat those examinations.
        if (written != real && !link_free_below(written, written_root)) continue;
        if (regular_file && !(resolved->st && S_ISREG(resolved->st->st_mode))) continue;
        return resolved;
    }
    return std::nullopt;
}
}  // namespace

// ---------------------------------------------------------------- size text and drives

std::string fmt_size(double size) {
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
    for (const auto& d : get_drives()) roots.push_back(d["path"].get<std::string>());
    return roots;
}

namespace detail {

bool is_external_mac(const std::string& device) {
    base::process::RunResult r;
    try {
        base::process::RunOptions opts;
        opts.timeout_seconds = DISKUTIL_TIMEOUT_SECONDS;
        r = base::process::run({"diskutil", "info", device}, opts);
    } catch (const std::exception&) {
        return false;
    }
    if (r.timed_out || r.exit_code != 0 || !base::unicode::is_valid_utf8(r.out)) return false;
    for (auto line : split_lines(r.out)) {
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

std::string written_path(std::string_view path) {
    std::string base;
    if (path.empty() || path.front() != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) base::OSError::raise_errno(errno);
        base = cwd.get();
    }
    std::string out;
    auto add_components = [&out](std::string_view text) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto next = text.find('/', pos);
            if (next == std::string_view::npos) next = text.size();
            auto comp = text.substr(pos, next - pos);
            if (!comp.empty() && comp != ".") {
                out.push_back('/');
                out.append(comp);
            }
            pos = next + 1;
        }
    };
    add_components(base);
    add_components(path);
    return out.empty() ? "/" : out;
}

bool is_link_like(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // what cannot be examined counts as unsafe
    // Reparse-point attribute bits exist only on Windows; here they are always 0.
    return S_ISLNK(st.st_mode);
}

base::Json file_item(const std::string& name, const std::string& path, const struct stat& st, bool is_dir) {
    base::Json item = base::Json::object();
    item["name"] = name;
    item["path"] = path;
    item["is_dir"] = is_dir;
    if (is_dir) {
        item["size"] = "";
        item["size_bytes"] = 0;
        item["type"] = "Folder";
    } else {
        item["size"] = fmt_size(double(st.st_size));
        item["size_bytes"] = std::int64_t(st.st_size);
        auto ext = extension(name);
        item["type"] = ext ? upper(*ext) + " File" : std::string("File");
    }
    item["modified"] = modified_text(mtime_of(st));
    return item;
}

}  // namespace detail

// ---------------------------------------------------------------- path gate

std::optional<std::string> safe_external_path(const base::Json& path, const std::vector<std::string>& roots,
                                              bool regular_file) {
    return safe_external_path_text(path_text(path), roots, regular_file);
}

std::optional<std::string> safe_external_path_text(std::string_view path, const std::vector<std::string>& roots,
                                                   bool regular_file) {
    auto admitted = gate(path, roots, regular_file);
    if (!admitted) return std::nullopt;
    return std::move(admitted->path);
}

std::optional<ExternalFile> safe_external_file(std::string_view path, const std::vector<std::string>& roots) {
    auto admitted = gate(path, roots, true);
    if (!admitted || !admitted->st) return std::nullopt;
    return ExternalFile{std::move(admitted->path), *admitted->st};
}

// ---------------------------------------------------------------- listings

base::Json list_files(const base::Json& path, const std::vector<std::string>& roots) {
    base::Json items = base::Json::array();
    const auto folder = safe_external_path(path, roots);
    if (!folder) return items;
    auto entries = platform::dir::list(*folder);
    if (!entries) return items;
    struct Keyed {
        bool not_dir;
        std::u32string key;
        const platform::dir::Entry* entry;
    };
    std::vector<Keyed> keyed;
    try {
        for (const auto& e : *entries)
            keyed.push_back(
                {!is_dir_no_follow(*folder, e), base::unicode::decode_lossless(base::unicode::lower(e.name)), &e});
    } catch (const base::OSError&) {
        return items;
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.not_dir != b.not_dir) return !a.not_dir;
        return a.key < b.key;
    });
    for (const auto& k : keyed) {
        const auto& name = k.entry->name;
        if (is_hidden(name)) continue;
        const std::string entry_path = platform::dir::join(*folder, name);
        // One lstat serves both the link test and the metadata; a failure skips the entry.
        struct stat st {};
        if (::lstat(entry_path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        items.push_back(detail::file_item(name, entry_path, st, S_ISDIR(st.st_mode)));
    }
    return items;
}

base::Json list_all_files(const base::Json& path, const std::vector<std::string>& roots) {
    base::Json items = base::Json::array();
    const auto top = safe_external_path(path, roots);
    if (!top) return items;
    // An explicit stack, not recursion: a drive may nest folders deeper than a thread's
    // stack would survive.
    std::vector<std::string> pending{*top};
    try {
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const auto entries = platform::dir::list(folder);
            if (!entries) continue;
            std::vector<std::string> dirs, files;
            for (const auto& e : *entries) (platform::dir::is_dir(folder, e) ? dirs : files).push_back(e.name);
            std::vector<std::string> admitted;
            for (auto& d : dirs)
                if (!is_hidden(d) && safe_external_path_text(platform::dir::join(folder, d), roots))
                    admitted.push_back(std::move(d));
            platform::dir::sort_by_code_point(admitted);
            platform::dir::sort_by_code_point(files);
            for (const auto& name : files) {
                if (is_hidden(name)) continue;
                const auto real = safe_external_path_text(platform::dir::join(folder, name), roots, true);
                if (!real) continue;
                struct stat st {};
                if (::stat(real->c_str(), &st) != 0) continue;
                items.push_back(detail::file_item(name, *real, st, false));
            }
            for (auto it = admitted.rbegin(); it != admitted.rend(); ++it)
                pending.push_back(platform::dir::join(folder, *it));
        }
    } catch (const base::OSError&) {
        // Whatever was gathered before the file system failed is still worth showing.
    }
    return items;
}

bool is_drive_readable(const base::Json& path, const std::vector<std::string>& roots) {
    const auto folder = safe_external_path(path, roots);
    return folder && platform::dir::list(*folder).has_value();
}

base::Json check_tesla_structure(const base::Json& path, const std::vector<std::string>& roots) {
    const auto folder = safe_external_path(path, roots);
    if (!folder) return structure(false, "unreadable");
    const auto entries = platform::dir::list(*folder);
    if (!entries) return structure(false, "unreadable");
    std::unordered_map<std::string, const platform::dir::Entry*> by_lower;
    for (const auto& e : *entries) by_lower[base::unicode::lower(e.name)] = &e;
    const auto tesla = by_lower.find(std::string(TESLA_FOLDER_NAME));
    if (tesla == by_lower.end() || !is_dir_no_follow(*folder, *tesla->second)) return structure(false, "no_teslacam");
    const std::string tesla_path = platform::dir::join(*folder, tesla->second->name);
    const auto inner = platform::dir::list(tesla_path);
    if (!inner) return structure(false, "unreadable");
    bool found = false;
    try {
        for (const auto& e : *inner)
            if (is_dir_no_follow(tesla_path, e) && base::unicode::lower(e.name) == RECENT_FOLDER_NAME) found = true;
    } catch (const base::OSError&) {
        return structure(false, "unreadable");
    }
    return found ? structure(true, nullptr) : structure(false, "no_recentclips");
}

}  // namespace core::storage::drives
