#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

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
// the folder being listed and the listing's own copy of it.
constexpr std::size_t MAX_HELD = MAX_WALK_DESCRIPTORS - 3;

// A folder of the walk whose entered sub-folders are still to be walked.
struct Frame {
    std::string path;
    std::string below_top;  // the names from the top down to it, joined by "/"
    base::UniqueFd fd;      // closed while the walk is deep below; `dev` and `ino` then say which folder it was
    dev_t dev = 0;
    ino_t ino = 0;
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

class Walker {
public:
    explicit Walker(const WalkRules& rules) : rules_(rules) {}

    void run(const std::string& top, int top_fd) {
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
        if (rules_.file)
            for (const auto& f : files) rules_.file(folder, f);
        if (entered.empty()) return Step::Pass;
        std::reverse(entered.begin(), entered.end());
        frames_.push_back(Frame{std::move(path), std::move(below_top), std::move(fd), 0, 0, std::move(entered)});
        held_.push_back(frames_.size() - 1);
        if (held_.size() > MAX_HELD) release_oldest();
        return Step::Pass;
    }

    // Closes the descriptor of the folder highest up that still holds one, noting which
    // folder it was.
    void release_oldest() {
        Frame& f = frames_[held_.front()];
        held_.erase(held_.begin());
        struct stat st {};
        if (::fstat(f.fd.get(), &st) == 0) {
            f.dev = st.st_dev;
            f.ino = st.st_ino;
        } else {
            f.pending.clear();  // cannot be told again: its remaining sub-folders are passed by
        }
        f.fd.reset();
    }

    bool reopen(Frame& f) {
        if (f.pending.empty()) return false;
        base::UniqueFd fd = f.below_top.empty() ? base::UniqueFd(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0))
                                                : open_below(top_.get(), f.below_top);
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return false;
        f.fd = std::move(fd);
        held_.push_back(frames_.size() - 1);
        if (held_.size() > MAX_HELD) release_oldest();
        return true;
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
};

}  // namespace

void walk_open(const std::string& top, int top_fd, const WalkRules& rules) { Walker(rules).run(top, top_fd); }

void walk(const std::string& top, const WalkRules& rules) {
    base::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return;
    walk_open(top, fd.get(), rules);
}

}  // namespace platform::dir
