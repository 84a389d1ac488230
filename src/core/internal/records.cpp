#include "core/internal/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/error.h"
#include "core/paths.h"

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
