#pragma once
// A text file written by the CSV and GPS-log writers.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace core::storage::sei::detail {

// Text written through a buffer, with every failure (open, write, close) raised: a full
// disk must not leave a short file that passes for a complete one.
class OutFile {
public:
    explicit OutFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (!fd_) base::OSError::raise_errno(errno);
        buffer_.reserve(CAPACITY);
    }

    void write(std::string_view bytes) {
        buffer_.append(bytes);
        if (buffer_.size() >= CAPACITY) flush();
    }

    void close() {
        flush();
        if (int err = fd_.close(); err != 0) base::OSError::raise_errno(err);
    }

private:
    static constexpr std::size_t CAPACITY = 64 * 1024;

    void flush() {
        base::files::write_all(fd_.get(), buffer_);
        buffer_.clear();
    }

    base::UniqueFd fd_;
    std::string buffer_;
};

}  // namespace core::storage::sei::detail
