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
    const auto valid = [](const std::string& n) { return base::unicode::is_valid_utf8(n); };
    if (std::all_of(names.begin(), names.end(), valid)) {
        std::sort(names.begin(), names.end(), bytes_less);
        return;
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return base::unicode::decode_lossless(a) < base::unicode::decode_lossless(b);
    });
}

}  // namespace platform::dir
