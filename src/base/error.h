#pragma once
// The error family. Each error carries the type name that the page and the diagnostics
// log show (the web interface reads `name` off a rejected bridge call), and what() is the
// message alone.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error : public std::runtime_error {
public:
    Error(std::string type_name, const std::string& message);
    const std::string& type_name() const noexcept { return type_name_; }

private:
    std::string type_name_;
};

#define TAVLIN_BASE_ERROR(Name, Parent)                                        \
    class Name : public Parent {                                               \
    public:                                                                    \
        explicit Name(const std::string& message) : Parent(#Name, message) {}  \
                                                                               \
    protected:                                                                 \
        Name(std::string type_name, const std::string& message)                \
            : Parent(std::move(type_name), message) {}                         \
    };

TAVLIN_BASE_ERROR(ValueError, Error)
TAVLIN_BASE_ERROR(TypeError, Error)
TAVLIN_BASE_ERROR(KeyError, Error)
TAVLIN_BASE_ERROR(RuntimeError, Error)
TAVLIN_BASE_ERROR(TimeoutError, Error)

// An operating-system failure. With an errno it describes itself as the system does,
// e.g. FileNotFoundError(2, 'No such file or directory'), and its message reads
// "[Errno 2] No such file or directory" (followed by ": 'file'" when a file is named).
class OSError : public Error {
public:
    explicit OSError(const std::string& message) : Error("OSError", message) {}
    OSError(int err, const std::string& strerror_text) : OSError("OSError", err, strerror_text) {}
    const std::optional<int>& error_number() const noexcept { return errno_; }
    // The system's text for the errno ("No such file or directory"); empty without one.
    const std::string& strerror_text() const noexcept { return strerror_; }
    // The fitting subclass for an errno: FileNotFoundError for ENOENT, PermissionError
    // for EACCES/EPERM, OSError otherwise (whose type name still tells the kind the
    // system gives it, e.g. "FileExistsError" or "IsADirectoryError").
    [[noreturn]] static void raise_errno(int err);
    // The same, naming the file in the message.
    [[noreturn]] static void raise_errno(int err, const std::string& filename);
    // The same kinds for a failed system call whose message is the program's own, so it
    // says which call failed: "open: [Errno 2] No such file or directory". The description
    // (describe_error) stays the system's.
    [[noreturn]] static void raise_errno_from(std::string_view call, int err);

protected:
    OSError(std::string type_name, const std::string& message) : Error(std::move(type_name), message) {}
    OSError(std::string type_name, int err, const std::string& strerror_text,
            const std::optional<std::string>& filename = std::nullopt, std::string_view call = {});

private:
    std::optional<int> errno_;
    std::string strerror_;
};

class FileNotFoundError : public OSError {
public:
    explicit FileNotFoundError(const std::string& message) : OSError("FileNotFoundError", message) {}
    FileNotFoundError(int err, const std::string& strerror_text,
                      const std::optional<std::string>& filename = std::nullopt, std::string_view call = {})
        : OSError("FileNotFoundError", err, strerror_text, filename, call) {}
};

class PermissionError : public OSError {
public:
    explicit PermissionError(const std::string& message) : OSError("PermissionError", message) {}
    PermissionError(int err, const std::string& strerror_text,
                      const std::optional<std::string>& filename = std::nullopt, std::string_view call = {})
        : OSError("PermissionError", err, strerror_text, filename, call) {}
};

#undef TAVLIN_BASE_ERROR

// The type name shown for any exception: base::Error's own, "MemoryError" for bad_alloc,
// "Exception" for anything else.
std::string error_type_name(const std::exception& e);

// The error description, `TypeName('message')` with the message in its quoted form;
// an OSError with an errno reads `FileNotFoundError(2, 'No such file or directory')`.
std::string describe_error(const std::exception& e);

// The same, with each text of the error passed through `shown` before it is quoted: a
// log line masks what came from outside before the quoting's escapes can hide it.
std::string describe_error(const std::exception& e, std::string (*shown)(std::string_view));

// The system's text for an errno (strerror), thread-safe.
std::string strerror_text(int err);

}  // namespace base
