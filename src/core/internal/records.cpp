#include "core/internal/records.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <ctime>

#include "base/error.h"
#include "core/paths.h"
#include "platform/regular_file.h"

namespace core::detail {

std::filesystem::path record_file_path(const std::string& name) {
    const std::filesystem::path folder = core::paths::data_dir();
    if (::mkdir(folder.c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            base::OSError::raise_errno(err, folder.string());
        }
    }
    return folder / name;
}

std::string text_mode(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
#else
    return text;
#endif
}

namespace {

FileStamp stamp_from(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const std::timespec& a, const std::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string two_digits(int n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); }

// 20261217T212700Z: sorts by time, and reads the same whatever the zone or the locale.
std::string utc_now_compact() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return std::to_string(utc.tm_year + 1900) + two_digits(utc.tm_mon + 1) + two_digits(utc.tm_mday) + "T" +
           two_digits(utc.tm_hour) + two_digits(utc.tm_min) + two_digits(utc.tm_sec) + "Z";
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
    return dev == other.dev && ino == other.ino && size == other.size && same_time(mtime, other.mtime) &&
           same_time(ctime, other.ctime);
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        base::OSError::raise_errno(errno, path.string());
    }
    return stamp_from(st);
}

std::optional<RecordText> read_record_text(const std::filesystem::path& path, std::size_t spare) {
    struct stat st {};
    RecordText out;
    try {
        // Only the regular file itself, and without waiting: a FIFO or a link to an endless
        // device planted at the path would otherwise hold the call, and every call queued
        // behind it, for good.
        out.text = platform::read_regular_file(path, SIZE_MAX, platform::Links::Refuse, st, spare);
    } catch (const base::FileNotFoundError&) {
        return std::nullopt;
    }
    // Stamped before the read: a change made while it runs shows a newer stamp, so the
    // next look reads the file again.
    out.stamp = stamp_from(st);
    return out;
}

RecordFile read_record_file(const std::filesystem::path& path) {
    RecordFile out;
    std::optional<RecordText> file = read_record_text(path);
    if (!file) return out;
    out.stamp = file->stamp;
    try {
        out.value = base::json::parse(file->text);
        out.state = RecordFile::State::Parsed;
    } catch (const base::ValueError&) {
        out.state = RecordFile::State::Unparsable;
    }
    return out;
}

std::filesystem::path keep_aside(const std::filesystem::path& path) {
    const std::string name = path.filename().string() + ".unreadable-" + utc_now_compact();
    for (int n = 1;; ++n) {
        const std::filesystem::path aside = path.parent_path() / (n == 1 ? name : name + "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system that cannot rename without replacing: a link refuses a taken name.
            if (::link(path.c_str(), aside.c_str()) == 0) {
                if (::unlink(path.c_str()) != 0) base::OSError::raise_errno(errno, path.string());
                return aside;
            }
            err = errno;
        }
        // Another file set aside in the same second keeps its name.
        if (err == EEXIST && n < 1000) continue;
        base::OSError::raise_errno(err, path.string());
    }
}

void remove_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) base::OSError::raise_errno(errno, path.string());
}

void require_finite(const base::Json& value) {
    if (value.is_number_float()) {
        const double x = value.get<double>();
        if (!std::isfinite(x))
            throw base::ValueError(std::string("Out of range float values are not JSON compliant: ") +
                                   (std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf"));
    } else if (value.is_structured()) {
        for (const auto& member : value) require_finite(member);
    }
}

}  // namespace core::detail
