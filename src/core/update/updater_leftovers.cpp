// What earlier updates left beside the installation: the mark that tells an update's own
// extraction folder from a copy of one, the removal that follows no link and stays on the
// folder's own mount, and the start's sweep, on a thread of its own.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "core/update/internal/updater.h"
#include "platform/dir.h"
#include "platform/sys.h"

namespace core::update::updater::detail {

namespace fs = std::filesystem;

namespace {

// Folders held open at a time below the leftover's own while it is emptied. Deeper ones are
// closed and reached again on the way back up, so a leftover nested thousands deep needs no
// more descriptors than a shallow one.
constexpr std::size_t OPEN_FOLDERS = 16;

// The mark's text: the folder's name and its inode number. A mark copied into another
// folder, or a folder copied whole, names a folder it is not.
std::string mark_text(std::string_view name, ino_t inode) {
    return std::string(name) + "\n" + std::to_string(static_cast<unsigned long long>(inode)) + "\n";
}

// Opens the folder `name` inside `dir_fd` only when it is a folder on the same mount:
// never through a link, never into a file system or bind mount (EXDEV: a mount point).
// A bind mount of the same file system has the same device number, so only the mount
// itself can tell: openat2 refuses to cross it, and without openat2 the mount ids are
// compared. -1 with errno set when not opened.
int open_folder_on_this_mount(int dir_fd, const std::string& name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    try {
        if (auto fd = platform::sys::openat2(dir_fd, name, flags,
                                             platform::sys::resolve::no_xdev | platform::sys::resolve::no_symlinks |
                                                 platform::sys::resolve::beneath))
            return fd->release();
        base::UniqueFd fd = platform::sys::openat(dir_fd, name, flags);
        struct statx outer {}, inner {};
        if (::statx(dir_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &outer) != 0 ||
            ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &inner) != 0 || !(outer.stx_mask & STATX_MNT_ID) ||
            !(inner.stx_mask & STATX_MNT_ID) || outer.stx_mnt_id != inner.stx_mnt_id) {
            errno = EXDEV;  // or a kernel that cannot tell: not entered either way
            return -1;
        }
        return fd.release();
    } catch (const base::OSError& e) {
        errno = e.error_number().value_or(EIO);
        return -1;
    }
}

// What one removal could not do, said in one line whatever its size: a leftover of
// thousands of files that cannot go must not write thousands of lines at every start.
struct Shortfall {
    std::size_t failed = 0;
    std::string first_failure;
    std::size_t mounts = 0;
    std::string first_mount;

    // `path` stays: a mount point (EXDEV when entering it, EBUSY when removing a file
    // bind-mounted over, the mark included) or a failure.
    void note(int err, const fs::path& path) {
        if (err == EXDEV || err == EBUSY) {
            if (mounts++ == 0) first_mount = path.string();
        } else if (failed++ == 0) {
            first_failure = path.string() + ": " + std::strerror(err);
        }
    }
    void note(const std::string& reason, const fs::path& path) {
        if (failed++ == 0) first_failure = path.string() + ": " + reason;
    }

    void log_for(const fs::path& folder) const {
        std::string line = "left " + folder.string() + ": ";
        if (mounts > 0) {
            line += "another file system is mounted at " + first_mount;
            if (mounts > 1) line += " and at " + std::to_string(mounts - 1) + (mounts == 2 ? " more place" : " more places");
            line += mounts > 1 ? ", which stay" : ", which stays";
            line += " with the folders above";
            if (failed > 0) line += "; ";
        }
        if (failed > 0)
            line += std::to_string(failed) + (failed == 1 ? " entry" : " entries") + " could not be removed, the first " +
                    first_failure;
        log(line);
    }
};

// One folder of the walk down a leftover.
struct Frame {
    base::UniqueFd fd;  // closed while deeper folders hold the open ones
    dev_t dev = 0;
    ino_t inode = 0;
    std::string name;                  // its name in the folder above
    std::vector<std::string> pending;  // entries not looked at yet
    bool whole = true;                 // nothing in it has stayed so far
};

// The path of the folder at `depth` (and of `entry` in it), for the log only.
fs::path path_of(const fs::path& shown, const std::vector<Frame>& stack, std::size_t depth, std::string_view entry = {}) {
    fs::path path = shown;
    for (std::size_t i = 1; i <= depth; ++i) path /= stack[i].name;
    if (!entry.empty()) path /= entry;
    return path;
}

// Lists the folder open in `frame` into its pending entries, leaving out `keep`.
bool list_frame(Frame& frame, std::string_view keep) {
    auto entries = platform::dir::list_open(frame.fd.get());
    if (!entries) return false;
    frame.pending.reserve(entries->size());
    for (auto& e : *entries)
        if (e.name != keep) frame.pending.push_back(std::move(e.name));
    return true;
}

// Opens ".." of `child_fd` when it is still the very folder `parent` was: the way back up
// to a folder whose descriptor was closed on the way down.
bool reopen(int child_fd, Frame& parent) {
    base::UniqueFd up(::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.inode) return false;
    parent.fd = std::move(up);
    return true;
}

// Empties the folder open at `root_fd` (`shown` is its path) on its own mount only, without
// recursion and with a bounded number of descriptors: a link is removed, never followed; a
// mount point stays, with the folders above it. True when the folder is empty afterwards
// but for the entry `keep`, which stays. What stays is noted in `out`.
bool empty_folder(int root_fd, const fs::path& shown, std::string_view keep, Shortfall& out) {
    std::vector<Frame> stack(1);
    {
        Frame& root = stack.back();
        root.fd.reset(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
        struct stat st {};
        if (!root.fd || ::fstat(root.fd.get(), &st) != 0 || !list_frame(root, keep)) {
            out.note(errno ? errno : EIO, shown);
            return false;
        }
        root.dev = st.st_dev;
        root.inode = st.st_ino;
    }
    while (true) {
        Frame& top = stack.back();
        if (top.pending.empty()) {
            if (stack.size() == 1) return top.whole;
            Frame done = std::move(top);
            stack.pop_back();
            Frame& parent = stack.back();
            if (!parent.fd && !reopen(done.fd.get(), parent)) {
                // Moved away meanwhile: nothing more is touched, the next start looks again.
                out.note("moved while it was being removed", path_of(shown, stack, stack.size() - 1));
                return false;
            }
            done.fd.reset();
            if (!done.whole) {
                parent.whole = false;
            } else if (::unlinkat(parent.fd.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                out.note(errno, path_of(shown, stack, stack.size() - 1, done.name));
                parent.whole = false;
            }
            continue;
        }
        std::string name = std::move(top.pending.back());
        top.pending.pop_back();
        struct stat st {};
        if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            out.note(errno, path_of(shown, stack, stack.size() - 1, name));
            top.whole = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(top.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                out.note(errno, path_of(shown, stack, stack.size() - 1, name));
                top.whole = false;
            }
            continue;
        }
        Frame next;
        next.fd.reset(open_folder_on_this_mount(top.fd.get(), name));
        struct stat opened {};
        if (!next.fd || ::fstat(next.fd.get(), &opened) != 0 || !list_frame(next, {})) {
            const int err = errno ? errno : EIO;
            if (err == ENOENT) continue;
            out.note(err, path_of(shown, stack, stack.size() - 1, name));
            top.whole = false;
            continue;
        }
        next.dev = opened.st_dev;
        next.inode = opened.st_ino;
        next.name = std::move(name);
        stack.push_back(std::move(next));  // `top` is gone from here
        if (stack.size() > OPEN_FOLDERS + 1) stack[stack.size() - 1 - OPEN_FOLDERS].fd.reset();
    }
}

// Removes the folder `name` of the folder `parent_fd`, open at `fd`, as empty_folder
// does; what stays is logged in one line, and the next start tries again. True when it is
// gone. An update's mark goes last: a folder that cannot be removed whole stays the
// update's, for a later start to finish.
bool remove_tree(int parent_fd, const std::string& name, int fd, const fs::path& shown) {
    const std::string mark(UPDATE_FOLDER_MARK);
    Shortfall shortfall;
    bool whole = empty_folder(fd, shown, mark, shortfall);
    if (whole && ::unlinkat(fd, mark.c_str(), 0) != 0 && errno != ENOENT) {
        shortfall.note(errno, shown / mark);
        whole = false;
    }
    if (whole && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        shortfall.note(errno, shown);
        whole = false;
    }
    if (!whole) shortfall.log_for(shown);
    return whole;
}

// "pelmo-update-" and six letters or digits, as mkdtemp makes the extraction folder's name.
bool has_update_folder_name(std::string_view name) {
    constexpr std::string_view prefix = "pelmo-update-";
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The mark of the folder open at `folder_fd`, named `name`, when it is a regular file
// (never a link, a folder or a device) of a few bytes; nothing otherwise.
std::optional<std::string> read_mark(int folder_fd) {
    const std::string mark(UPDATE_FOLDER_MARK);
    struct stat st {};
    if (::fstatat(folder_fd, mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    base::UniqueFd fd(::openat(folder_fd, mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
    char buffer[4097];
    std::size_t used = 0;
    while (used < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += std::size_t(n);
    }
    if (used > 4096) return std::nullopt;
    return std::string(buffer, used);
}

// What a folder's mark says of it.
enum class Mark {
    own,            // the update's own folder
    names_another,  // the name's shape and a mark for this name, but of another inode
    none,           // anything else: not an update's
};

Mark judge_mark(int folder_fd, std::string_view name) {
    if (!has_update_folder_name(name)) return Mark::none;
    const auto mark = read_mark(folder_fd);
    if (!mark) return Mark::none;
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return Mark::none;
    if (*mark == mark_text(name, st.st_ino)) return Mark::own;
    if (!mark->empty()) {
        // A folder keeps its name but not its inode when it moves to another disk or its
        // disk does not keep inode numbers across mounts (exFAT). It may be the update's or
        // a copy of the user's: it stays either way, but is said.
        const std::string_view text(*mark);
        const std::string head = std::string(name) + "\n";
        if (text.size() > head.size() + 1 && text.starts_with(head) && text.ends_with('\n') &&
            text.substr(head.size(), text.size() - head.size() - 1).find_first_not_of("0123456789") ==
                std::string_view::npos)
            return Mark::names_another;
        return Mark::none;
    }
    // Earlier builds left the mark empty. Such a folder counts only as it was left: the mark
    // and at most the build it held (an empty mark copied into a folder of the user's
    // things is no update's).
    const auto entries = platform::dir::list_open(folder_fd);
    if (!entries) return Mark::none;
    for (const auto& e : *entries) {
        if (e.name == UPDATE_FOLDER_MARK) continue;
        if (e.name != "Tavlin") return Mark::none;
        if (::fstatat(folder_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return Mark::none;
    }
    return Mark::own;
}

// The bytes of the files below the folder open at `folder_fd`, on its own mount, links not
// followed: what the user gains by removing it.
std::uintmax_t bytes_below(const fs::path& shown, int folder_fd) {
    std::uintmax_t total = 0;
    struct stat top {};
    if (::fstat(folder_fd, &top) != 0) return 0;
    platform::dir::WalkRules rules;
    rules.sorted = false;
    rules.enter = [&](const platform::dir::Folder& folder, const platform::dir::Entry& sub) {
        struct stat st {};
        const bool same_mount = ::fstatat(folder.fd, sub.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(st.st_mode) && st.st_dev == top.st_dev;
        return same_mount ? platform::dir::Step::Enter : platform::dir::Step::Pass;
    };
    rules.file = [&](const platform::dir::Folder& folder, const platform::dir::Entry& file) {
        struct stat st {};
        if (::fstatat(folder.fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += std::uintmax_t(st.st_size);
    };
    platform::dir::walk_open(shown.string(), folder_fd, rules);
    return total;
}

}  // namespace

void write_update_folder_mark(int folder_fd, std::string_view name) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) base::OSError::raise_errno(errno, std::string(name));
    base::UniqueFd fd(::openat(folder_fd, std::string(UPDATE_FOLDER_MARK).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) base::OSError::raise_errno(errno, std::string(name));
    base::files::write_all(fd.get(), mark_text(name, st.st_ino));
}

bool holds_its_own_mark(int folder_fd, std::string_view name) { return judge_mark(folder_fd, name) == Mark::own; }

bool is_update_folder(const fs::path& folder) {
    const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd && holds_its_own_mark(fd.get(), folder.filename().string());
}

bool remove_folder(const fs::path& folder) {
    const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
    const base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = folder.filename().string();
    base::UniqueFd fd(parent_fd ? open_folder_on_this_mount(parent_fd.get(), name) : -1);
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return true;
        Shortfall shortfall;
        shortfall.note(err, folder);
        shortfall.log_for(folder);
        return false;
    }
    return remove_tree(parent_fd.get(), name, fd.get(), folder);
}

void remove_update_leftovers() {
    try {
        if (platform_key() != "linux") return;
        const fs::path root = install_root();
        const fs::path parent = root.parent_path();
        const base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent_fd) return;
        const auto entries = platform::dir::list_open(parent_fd.get());
        for (const auto& entry : entries.value_or(std::vector<platform::dir::Entry>{})) {
            if (!has_update_folder_name(entry.name)) continue;
            // A plain file, a link or a mount point of that name is not an update's folder;
            // nor is one whose update still runs (it holds the lock), nor one whose mark is
            // not its own.
            base::UniqueFd fd(open_folder_on_this_mount(parent_fd.get(), entry.name));
            if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
            const fs::path folder = parent / entry.name;
            const Mark mark = judge_mark(fd.get(), entry.name);
            if (mark == Mark::names_another)
                log(folder.string() +
                    " looks like an earlier update's folder but its mark names another; left alone (" +
                    std::to_string(bytes_below(folder, fd.get())) + " bytes)");
            if (mark != Mark::own) continue;
            if (remove_tree(parent_fd.get(), entry.name, fd.get(), folder))
                log("removed what an earlier update left: " + folder.string());
        }
        std::error_code ec;
        const fs::path aside = root.string() + ".pelmo-old";
        const bool root_whole = fs::symlink_status(root, ec).type() == fs::file_type::directory &&
                                fs::symlink_status(root / "Tavlin", ec).type() == fs::file_type::regular;
        if (root_whole && fs::symlink_status(aside, ec).type() == fs::file_type::directory && remove_folder(aside))
            log("removed what an earlier update left: " + aside.string());
    } catch (const std::exception&) {
        // A start that cannot look goes on; the next one tries again.
    }
}

namespace {

struct Sweep {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
};

Sweep& sweep() {
    static Sweep* s = new Sweep;  // never destroyed: the process may end while it runs
    return *s;
}

// The sweep yields to everything else the process and the machine do: it is never urgent,
// and what it leaves the next start finishes.
void yield_to_everything_else() {
    sched_param none{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
    platform::sys::set_idle_io_priority();
}

}  // namespace

void start_leftover_sweep() {
    Sweep& s = sweep();
    {
        std::lock_guard lock(s.mutex);
        if (s.running) return;
        s.running = true;
    }
    try {
        std::thread([] {
            yield_to_everything_else();
            remove_update_leftovers();
            Sweep& s = sweep();
            {
                std::lock_guard lock(s.mutex);
                s.running = false;
            }
            s.ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the leftovers wait for a later start.
        std::lock_guard lock(s.mutex);
        s.running = false;
    }
}

void wait_for_leftover_sweep() {
    Sweep& s = sweep();
    std::unique_lock lock(s.mutex);
    s.ended.wait(lock, [&] { return !s.running; });
}

}  // namespace core::update::updater::detail
