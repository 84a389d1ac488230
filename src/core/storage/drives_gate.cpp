// The path gate, the program's main safety rule: every path from the page passes here
// before anything below a drive is opened, listed or read. A path is admitted only when it
// exists, both its real path and its written form lie under one allowed root (component by
// component, never as a text prefix), and no component below that root is a symbolic link,
// not even one that leads back onto the same drive; on request it must also be a regular
// file. The first root that admits it decides, and callers go on with the real path it
// answers, never with the text that came in. A refusal is an answer, not an error: only a
// path that is no usable text (not a string, or holding a NUL) raises.
#include "core/storage/drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/error.h"
#include "base/files.h"
#include "core/storage/internal/drives.h"
#include "platform/sys.h"

namespace core::storage::drives {
namespace {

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
    const int fd = platform::sys::openat2_raw(AT_FDCWD, written.c_str(), O_PATH, platform::sys::resolve::no_symlinks);
    if (fd >= 0) return base::UniqueFd(fd);
    *error = errno;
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

const std::string& path_text(const base::Json& path) {
    if (!path.is_string())
        throw base::TypeError("argument should be a str or an os.PathLike object where __fspath__ returns a str, not '" +
                              base::json::type_name(path) + "'");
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

// A root's written form (absolute, "." and ".." folded, no link resolved); nothing for a
// root the gate cannot use: one cut short by a NUL, or a relative one while the working
// folder is gone.
std::optional<std::string> written_root_of(const std::string& root) {
    if (root.find('\0') != std::string::npos) return std::nullopt;
    try {
        return detail::written_path(root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
        const auto written_root = written_root_of(root);
        if (!written_root) continue;
        const auto real_root = resolve(*written_root, false);
        if (!real_root) continue;
        if (!lies_under(real, real_root->path)) continue;
        if (!lies_under(written, *written_root)) continue;
        // A real path is made of entries that are no links, so when the written path is its
        // own real path every entry below the root has just been examined and found plain;
        // the walk would only repeat those examinations.
        if (written != real && !link_free_below(written, *written_root)) continue;
        if (regular_file && !(resolved->st && S_ISREG(resolved->st->st_mode))) continue;
        return resolved;
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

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

}  // namespace detail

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

namespace {

// Opens a folder by a path that passes no link, as the real path the gate answered does.
base::UniqueFd open_top(const std::string& top) {
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int opened = platform::sys::openat2_raw(AT_FDCWD, top.c_str(), FLAGS, platform::sys::resolve::no_symlinks);
    if (opened >= 0) return base::UniqueFd(opened);
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && errno != E2BIG) return {};
    // Without openat2 a link could stand in an upper component for a moment; the kernel's
    // word on where the descriptor lies settles it.
    base::UniqueFd fd(::open(top.c_str(), FLAGS));
    if (!fd) return {};
    char proc[64] = "/proc/self/fd/";
    auto [end, ec] = std::to_chars(proc + 14, proc + sizeof proc - 1, fd.get());
    *end = '\0';
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(proc, buf, sizeof buf);
    if (ec != std::errc() || n <= 0 || std::string_view(buf, std::size_t(n)) != top) return {};
    return fd;
}

}  // namespace

std::optional<TreeGate> TreeGate::open(const std::string& top, const std::vector<std::string>& roots) {
    base::UniqueFd fd = open_top(top);
    if (!fd) return std::nullopt;
    const auto admitted = gate(top, roots, false);
    if (!admitted || admitted->path != top) return std::nullopt;
    // Below a top admitted as its own real path, an entry with no link on the way down is
    // admitted by the root that admitted the top, and one that is a link is refused by every
    // root that lies at or above the top. Only a root further down, written through a link,
    // could judge otherwise.
    bool whole_gate = false;
    for (const auto& root : roots) {
        const auto written_root = written_root_of(root);
        if (!written_root || *written_root == top || !lies_under(*written_root, top)) continue;
        const auto real_root = resolve(*written_root, false);
        if (real_root && real_root->path != *written_root) whole_gate = true;
    }
    return TreeGate(std::move(fd), roots, whole_gate);
}

bool TreeGate::admits_folder(const platform::dir::Folder& folder, const platform::dir::Entry& sub) const {
    const std::string path = platform::dir::join(folder.path, sub.name);
    if (whole_gate_) {
        const auto admitted = gate(path, *roots_, false);
        return admitted && admitted->path == path;  // the walk does not follow a link
    }
    if (path.size() >= PATH_MAX) return false;
    if (sub.type == platform::dir::Type::Dir) return true;
    if (sub.type == platform::dir::Type::Link) return false;
    struct stat st {};
    return ::fstatat(folder.fd, sub.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::optional<ExternalFile> TreeGate::admits_file(const platform::dir::Folder& folder,
                                                  const platform::dir::Entry& file) const {
    std::string path = platform::dir::join(folder.path, file.name);
    if (whole_gate_) return safe_external_file(path, *roots_);
    if (path.size() >= PATH_MAX || file.type == platform::dir::Type::Link) return std::nullopt;
    struct stat st {};
    if (::fstatat(folder.fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return ExternalFile{std::move(path), st};
}

}  // namespace core::storage::drives
