#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

}  // namespace

std::optional<std::vector<Entry>> list(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return std::nullopt;
    }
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

}  // namespace platform::dir
