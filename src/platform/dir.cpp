#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/unicode.h"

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

bool is_dir(const std::string& folder, const Entry& entry) {
    if (entry.type == Type::Dir) return true;
    if (entry.type == Type::Other) return false;
    struct stat st {};
    return ::stat(join(folder, entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void sort_by_code_point(std::vector<std::string>& names) {
    sort_by_name(names, [](const std::string& name) -> const std::string& { return name; });
}

void walk(const std::string& top, const WalkRules& rules) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        auto entries = list(folder);
        if (!entries) continue;
        std::vector<Entry> dirs;
        std::vector<std::string> files;
        for (auto& e : *entries) {
            if (is_hidden(e.name)) continue;
            if (is_dir(folder, e))
                dirs.push_back(std::move(e));
            else
                files.push_back(std::move(e.name));
        }
        if (rules.sorted) {
            sort_by_name(dirs, [](const Entry& e) -> const std::string& { return e.name; });
            sort_by_code_point(files);
        }
        std::vector<std::string> entered;
        for (const auto& d : dirs) {
            const Step step = rules.enter(folder, d);
            if (step == Step::Stop) return;
            if (step == Step::Enter) entered.push_back(join(folder, d.name));
        }
        if (rules.file)
            for (const auto& name : files) rules.file(folder, name);
        for (auto it = entered.rbegin(); it != entered.rend(); ++it) pending.push_back(std::move(*it));
    }
}

}  // namespace platform::dir
