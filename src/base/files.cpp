#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close(2) fails, so it is never retried.
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
}

namespace files {

namespace {

[[noreturn]] void raise_for(int err, const std::filesystem::path& path) { OSError::raise_errno(err, path.string()); }

UniqueFd open_or_raise(const std::filesystem::path& path, int flags, unsigned mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) raise_for(errno, path);
    return UniqueFd(fd);
}

std::string read_fd(int fd) {
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            OSError::raise_errno(errno);
        }
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// A name no other writer picks: the target's name, hidden, with random letters.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Uniqueness comes from O_EXCL; randomness only avoids retries.
        const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (i * 3));
    }
    // Built by appending: GCC 12 at -O3 misreads `"." + std::string&&` as an overlapping
    // copy (-Werror=restrict).
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    for (unsigned char r : random) name.push_back(letters[r % (sizeof letters - 1)]);
    name += ".tmp";
    return path.parent_path() / name;
}

// Whether `name` is one that temp_path_for gives `target_name`.
bool is_temp_name_for(std::string_view name, std::string_view target_name) {
    constexpr std::size_t RANDOM = 8;
    constexpr std::string_view SUFFIX = ".tmp";
    if (name.size() != 1 + target_name.size() + 1 + RANDOM + SUFFIX.size()) return false;
    if (name[0] != '.' || name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.')
        return false;
    if (name.substr(name.size() - SUFFIX.size()) != SUFFIX) return false;
    for (char c : name.substr(2 + target_name.size(), RANDOM))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Temp files of `path` whose writer is gone (killed between creating and renaming one)
// would pile up beside it, each nearly as large. A live writer holds an flock on its temp
// file from creation to rename, and the lock dies with its process: a temp file that can
// be locked now has no writer left.
void remove_stale_temps(const std::filesystem::path& path) {
    const std::string target_name = path.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path candidate = it->path();
        if (!is_temp_name_for(candidate.filename().string(), target_name)) continue;
        const int raw = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (raw < 0) continue;
        UniqueFd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
        ::unlink(candidate.c_str());
    }
}

void fsync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd owner(fd);
    // Best effort: some file systems refuse fsync on a folder, and the data is already safe.
    (void)::fsync(fd);
}

}  // namespace

std::string read_all(const std::filesystem::path& path) {
    UniqueFd fd = open_or_raise(path, O_RDONLY);
    try {
        return read_fd(fd.get());
    } catch (const OSError& e) {
        raise_for(e.error_number().value_or(EIO), path);
    }
}

std::string read_all(const std::filesystem::path& path, struct stat& st) {
    UniqueFd fd = open_or_raise(path, O_RDONLY);
    if (::fstat(fd.get(), &st) != 0) raise_for(errno, path);
    try {
        return read_fd(fd.get());
    } catch (const OSError& e) {
        raise_for(e.error_number().value_or(EIO), path);
    }
}

std::optional<std::string> try_read_all(const std::filesystem::path& path) {
    try {
        return read_all(path);
    } catch (const OSError&) {
        return std::nullopt;
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            OSError::raise_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// Creates a temp file for `path` and takes its flock, which marks it as taken until the
// rename (see remove_stale_temps). Between the create and the flock another process's
// cleaner may find the file unlocked and remove it; it always removes a file it has
// locked, so a name that no longer leads to our file, or one held by a cleaner, is given
// up for a fresh one. Where the file system has no locks, no cleaner can take one either,
// and nothing is removed.
UniqueFd create_locked_temp(const std::filesystem::path& path, unsigned mode, std::filesystem::path& temp) {
    for (int attempt = 0;; ++attempt) {
        if (attempt > 100) raise_for(EEXIST, temp);
        temp = temp_path_for(path);
        const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (raw < 0) {
            if (errno != EEXIST && errno != EINTR) raise_for(errno, path);
            continue;
        }
        UniqueFd fd(raw);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        struct stat ours {}, named {};
        if (::fstat(fd.get(), &ours) != 0) raise_for(errno, path);
        if (::stat(temp.c_str(), &named) != 0 || named.st_dev != ours.st_dev || named.st_ino != ours.st_ino) continue;
        return fd;
    }
}

// `prepare` runs on the new file's descriptor before any byte is written to it.
void replace_via_temp(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                      const std::function<void(int fd)>& prepare) {
    remove_stale_temps(path);
    std::filesystem::path temp;
    UniqueFd fd = create_locked_temp(path, mode, temp);
    try {
        if (prepare) prepare(fd.get());
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) OSError::raise_errno(errno);
        // Renamed while the descriptor, and with it the flock, is still held: once closed,
        // another writer's cleaner could take the file for a dead writer's and remove it.
        if (::rename(temp.c_str(), path.c_str()) != 0) OSError::raise_errno(errno);
    } catch (const OSError& e) {
        ::unlink(temp.c_str());
        raise_for(e.error_number().value_or(EIO), path);
    }
    // The bytes are on disk (fsync) and the file is in place; what close reports now
    // changes neither, so the write has succeeded.
    fd.reset();
    fsync_folder(path.parent_path());
}

}  // namespace

void write_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    replace_via_temp(path, bytes, mode, nullptr);
}

void write_replace_keeping_attributes(const std::filesystem::path& path, std::string_view bytes) {
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0) raise_for(errno, path);
    const unsigned mode = old.st_mode & 07777;
    replace_via_temp(path, bytes, mode, [&](int fd) {
        // Owner first: a change of owner may clear the set-id bits that the mode then restores.
        // Only a privileged process may give a file away; others keep their own, as a plain
        // write would.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) OSError::raise_errno(errno);
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) OSError::raise_errno(errno);
    });
}

void append_entry(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    append_entry(path, bytes, mode, nullptr);
}

namespace {

// An entry goes only to a regular file. The open never waits: a FIFO planted at a log's path
// would otherwise hold its writer, and every writer queued behind it, until a reader came.
UniqueFd open_for_entries(const std::filesystem::path& path, unsigned mode) {
    UniqueFd fd = open_or_raise(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, mode);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) raise_for(errno, path);
    if (!S_ISREG(st.st_mode)) raise_for(EINVAL, path);
    return fd;
}

}  // namespace

void append_entry(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                  const std::function<void(int fd, std::uint64_t offset)>& written) {
    UniqueFd fd = open_for_entries(path, mode);
    // Held across the write and a cut-back, so the cut never takes another writer's entry.
    // A file system without locks (ENOLCK) still takes the entry, only unguarded.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // A file rewritten whole takes the lock of the file it replaces: an entry that waited
    // for it goes to the file that now stands at the path, not to the one left behind.
    for (int reopened = 0; reopened < 3; ++reopened) {
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0) break;
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) break;
        fd = open_for_entries(path, mode);
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) raise_for(errno, path);
    try {
        // The whole entry in one write(2): with O_APPEND concurrent writers cannot interleave
        // inside it. Only a short write (a full disk) needs the rest written after.
        write_all(fd.get(), bytes);
    } catch (const OSError& e) {
        // A full disk took part of the entry: that part goes again, or the next entry would
        // be glued onto it and neither could be read.
        while (::ftruncate(fd.get(), before.st_size) != 0 && errno == EINTR) {
        }
        raise_for(e.error_number().value_or(EIO), path);
    }
    // Where the entry landed, from the descriptor's own position: a writer that appends
    // without the lock may have moved the end since the fstat.
    if (const off_t end = ::lseek(fd.get(), 0, SEEK_CUR); written && end >= static_cast<off_t>(bytes.size())) {
        try {
            written(fd.get(), static_cast<std::uint64_t>(end) - bytes.size());
        } catch (...) {
        }
    }
    if (const int err = fd.close()) raise_for(err, path);
}

}  // namespace files
}  // namespace base
