#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/unicode.h"
#include "platform/sys.h"

namespace platform::dir {
namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

Type type_of(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return Type::Dir;
        case DT_LNK: return Type::Link;
        case DT_UNKNOWN: return Type::Unknown;
        default: return Type::Other;
    }
}

bool bytes_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
}

template <typename T, typename Name>
void sort_by_name(std::vector<T>& items, Name name) {
    const auto valid = [&](const T& item) { return base::unicode::is_valid_utf8(name(item)); };
    if (std::all_of(items.begin(), items.end(), valid)) {
        std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return bytes_less(name(a), name(b)); });
        return;
    }
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return base::unicode::decode_lossless(name(a)) < base::unicode::decode_lossless(name(b));
    });
}


}  // namespace

std::optional<std::vector<Entry>> list(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto entries = list_open(fd);
    ::close(fd);
    return entries;
}

std::optional<std::vector<Entry>> list_open(int folder_fd) {
    // The listing closes what it reads through, so it reads through a copy; the copy
    // shares the caller's offset, hence the rewind.
    int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return std::nullopt;
    }
    ::rewinddir(d.get());
    std::vector<Entry> entries;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            // A volume that fails half-way must not pass for a shorter folder.
            if (errno != 0) return std::nullopt;
            break;
        }
        std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back({std::move(name), type_of(e->d_type)});
    }
    return entries;
}

bool is_hidden(std::string_view name) { return name.starts_with('.'); }

std::optional<std::size_t> suffix_dot(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return dot;
}

double mtime_seconds(const struct stat& st) { return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9; }

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool is_dir(int folder_fd, const Entry& entry) {
    if (entry.type == Type::Dir) return true;
    if (entry.type == Type::Other) return false;
    struct stat st {};
    return ::fstatat(folder_fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Folders kept open for the sub-folders still to walk; besides them a walk holds the top,
// the folder being listed, the listing's own copy of it and the folder being read ahead (two
// while it is opened one name at a time, where the kernel offers no openat2).
constexpr std::size_t MAX_HELD = MAX_WALK_DESCRIPTORS - 5;

// File systems that make an inode number up each time they load an inode, so a folder
// dropped from memory while closed comes back with another one: FAT and exFAT, which keep no
// numbers on the drive, and FUSE, whose daemons commonly number what the kernel looks up
// (the kernel's values of these magic numbers).
constexpr unsigned long MSDOS_FS = 0x4d44;
constexpr unsigned long EXFAT_FS = 0x2011BAB0;
constexpr unsigned long FUSE_FS = 0x65735546;

// What tells a folder closed by the walk from another that took its name meanwhile.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool ino_holds = true;  // false where the number is made up at each load
    bool has_birth = false;
    statx_timestamp birth{};
};

std::optional<Identity> identity_of(int fd) {
    Identity id;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) == 0) {
        id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        id.ino = sx.stx_ino;
        id.has_birth = (sx.stx_mask & STATX_BTIME) != 0;
        if (id.has_birth) id.birth = sx.stx_btime;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return std::nullopt;
    const auto type = static_cast<unsigned long>(sf.f_type);
    id.ino_holds = type != MSDOS_FS && type != EXFAT_FS && type != FUSE_FS;
    return id;
}

// Where numbers are made up, the folder found again by its names from the top, with no link
// on the way, on the same device, is the same folder unless the file system dates its birth
// otherwise.
bool same_folder(const Identity& was, const Identity& now) {
    if (was.dev != now.dev || was.ino_holds != now.ino_holds) return false;
    if (was.ino_holds) return was.ino == now.ino;
    if (was.has_birth && now.has_birth)
        return was.birth.tv_sec == now.birth.tv_sec && was.birth.tv_nsec == now.birth.tv_nsec;
    return true;
}

// A folder of the walk whose entered sub-folders are still to be walked.
struct Frame {
    std::string path;
    std::string below_top;  // the names from the top down to it, joined by "/"
    base::UniqueFd fd;      // closed while the walk is deep below; `id` then says which folder it was
    Identity id;
    std::vector<std::string> pending;  // the next to walk last
};

// Opens `rel`, a path below the folder open at `top_fd`, without following any link and
// without leaving that folder. One openat2 where the kernel offers it, else one name at a time.
base::UniqueFd open_below(int top_fd, const std::string& rel) {
    const int fd = sys::openat2_raw(top_fd, rel.c_str(), FOLDER_FLAGS, sys::resolve::no_symlinks | sys::resolve::beneath);
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EAGAIN && errno != EXDEV) return {};
    base::UniqueFd at(::fcntl(top_fd, F_DUPFD_CLOEXEC, 0));
    std::size_t pos = 0;
    while (at && pos < rel.size()) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(pos, end - pos);
        at = base::UniqueFd(::openat(at.get(), name.c_str(), FOLDER_FLAGS));
        pos = end + 1;
    }
    return at;
}

// Reads the folder the walk will list next, and the metadata of its entries, on a thread of
// its own while the rules work through the folder before it: on a cold drive each folder's
// reads then wait beside the work on the last one instead of after it. What it reads stays
// only in the kernel's caches; the walk reads everything again itself, so a folder changed in
// between costs nothing but the read. A new request drops what is left of the last one.
class ReadAhead {
public:
    explicit ReadAhead(int top_fd) : top_fd_(top_fd) {}
    ~ReadAhead() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            ++generation_;
        }
        wake_.notify_one();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // `below_top`: the folder's names from the top down, joined by "/".
    void request(std::string below_top) {
        {
            std::lock_guard lock(mutex_);
            next_ = std::move(below_top);
            ++generation_;
        }
        if (!thread_.joinable() && !cannot_start_) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                cannot_start_ = true;  // then the walk reads on its own, as on a warm drive
            }
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        unsigned long done = 0;
        while (true) {
            wake_.wait(lock, [&] { return stop_ || generation_ != done; });
            if (stop_) return;
            done = generation_;
            const std::string below_top = std::move(next_);
            lock.unlock();
            read(below_top, done);
            lock.lock();
        }
    }

    void read(const std::string& below_top, unsigned long generation) {
        base::UniqueFd fd = open_below(top_fd_, below_top);
        if (!fd) return;
        std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
        if (!d) return;
        (void)fd.release();
        while (const dirent* e = ::readdir(d.get())) {
            if (generation_.load(std::memory_order_relaxed) != generation) return;
            if (e->d_name[0] == '.' || e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
            struct stat st {};
            ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
        }
    }

    const int top_fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string next_;
    std::atomic<unsigned long> generation_ = 0;
    bool stop_ = false;
    bool cannot_start_ = false;
    std::thread thread_;
};

// Blocks this thread has read from disk so far, for the page and inode caches among others.
long blocks_read() {
    rusage usage {};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
}

class Walker {
public:
    explicit Walker(const WalkRules& rules) : rules_(rules) {}

    void run(const std::string& top, int top_fd) {
        blocks_at_start_ = blocks_read();
        top_ = base::UniqueFd(::fcntl(top_fd, F_DUPFD_CLOEXEC, 0));
        if (!top_) return;
        base::UniqueFd own(::fcntl(top_fd, F_DUPFD_CLOEXEC, 0));
        if (!own || visit(top, std::string(), std::move(own)) == Step::Stop) return;
        while (!frames_.empty()) {
            const std::size_t i = frames_.size() - 1;
            if (!frames_[i].fd && !reopen(frames_[i])) {
                drop_last();
                continue;
            }
            Frame& parent = frames_[i];
            const std::string name = std::move(parent.pending.back());
            parent.pending.pop_back();
            std::string path = join(parent.path, name);
            std::string below_top = parent.below_top.empty() ? name : parent.below_top + "/" + name;
            // A path this long names nothing: every call that takes a path refuses it.
            base::UniqueFd child;
            if (path.size() < PATH_MAX) child = base::UniqueFd(::openat(parent.fd.get(), name.c_str(), FOLDER_FLAGS));
            if (parent.pending.empty()) drop_last();
            if (child && visit(path, std::move(below_top), std::move(child)) == Step::Stop) return;
        }
    }

private:
    // Lists one folder, asks about its sub-folders, hands over its files, and keeps it for
    // the sub-folders it entered.
    Step visit(std::string path, std::string below_top, base::UniqueFd fd) {
        auto entries = list_open(fd.get());
        if (!entries) return Step::Pass;
        std::vector<Entry> dirs, files;
        for (auto& e : *entries) {
            if (is_hidden(e.name)) continue;
            (is_dir(fd.get(), e) ? dirs : files).push_back(std::move(e));
        }
        if (rules_.sorted) {
            sort_by_name(dirs, [](const Entry& e) -> const std::string& { return e.name; });
            sort_by_name(files, [](const Entry& e) -> const std::string& { return e.name; });
        }
        const Folder folder{path, fd.get()};
        std::vector<std::string> entered;
        for (auto& d : dirs) {
            const Step step = rules_.enter(folder, d);
            if (step == Step::Stop) return Step::Stop;
            if (step == Step::Enter) entered.push_back(std::move(d.name));
        }
        if (rules_.file) {
            read_ahead(below_top, entered);
            for (const auto& f : files) rules_.file(folder, f);
        }
        if (entered.empty()) return Step::Pass;
        std::reverse(entered.begin(), entered.end());
        frames_.push_back(Frame{std::move(path), std::move(below_top), std::move(fd), {}, std::move(entered)});
        held_.push_back(frames_.size() - 1);
        if (held_.size() > MAX_HELD) release_oldest();
        return Step::Pass;
    }

    // Closes the descriptor of the folder highest up that still holds one, noting which
    // folder it was.
    void release_oldest() {
        Frame& f = frames_[held_.front()];
        held_.erase(held_.begin());
        if (auto id = identity_of(f.fd.get())) {
            f.id = *id;
        } else {
            lost(f);  // cannot be told again: its remaining sub-folders are passed by
            f.pending.clear();
        }
        f.fd.reset();
    }

    bool reopen(Frame& f) {
        if (f.pending.empty()) return false;
        if (rules_.reopening) rules_.reopening();
        base::UniqueFd fd = f.below_top.empty() ? base::UniqueFd(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0))
                                                : open_below(top_.get(), f.below_top);
        const auto id = fd ? identity_of(fd.get()) : std::nullopt;
        if (!id || !same_folder(f.id, *id)) {
            lost(f);
            return false;
        }
        f.fd = std::move(fd);
        held_.push_back(frames_.size() - 1);
        if (held_.size() > MAX_HELD) release_oldest();
        return true;
    }

    // Asks for the folder the walk will list after this one: its first entered sub-folder,
    // else the next sub-folder still to walk higher up. Only once the walk has had to wait
    // for the disk: on a drive in the caches reading ahead would only repeat the walk's work.
    void read_ahead(const std::string& below_top, const std::vector<std::string>& entered) {
        if (!read_ahead_) {
            if (blocks_read() == blocks_at_start_) return;
            read_ahead_.emplace(top_.get());
        }
        const auto under = [](const std::string& parent, const std::string& name) {
            return parent.empty() ? name : parent + "/" + name;
        };
        if (!entered.empty()) {
            read_ahead_->request(under(below_top, entered.front()));
        } else if (!frames_.empty() && !frames_.back().pending.empty()) {
            read_ahead_->request(under(frames_.back().below_top, frames_.back().pending.back()));
        }
    }

    void lost(const Frame& f) {
        if (rules_.lost) rules_.lost(f.path);
    }

    void drop_last() {
        const std::size_t i = frames_.size() - 1;
        if (!held_.empty() && held_.back() == i) held_.pop_back();
        frames_.pop_back();
    }

    const WalkRules& rules_;
    base::UniqueFd top_;
    std::vector<Frame> frames_;
    std::vector<std::size_t> held_;  // the frames holding a descriptor, highest up first
    long blocks_at_start_ = 0;
    std::optional<ReadAhead> read_ahead_;  // after top_: ends before the top is closed
};

}  // namespace

void walk_open(const std::string& top, int top_fd, const WalkRules& rules) { Walker(rules).run(top, top_fd); }

void walk(const std::string& top, const WalkRules& rules) {
    base::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    walk_open(top, fd.get(), rules);
}

}  // namespace platform::dir
