/*
 * Builds the error objects declared in error.h and turns any exception into text. An OSError's
 * message is made from an optional call name, the errno number, the system's text for it and an
 * optional quoted file name. raise_errno picks the class to throw from the errno. describe_error
 * writes `TypeName(...)`, using the errno and system text for an OSError that carries an errno,
 * and the message otherwise.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/numbers.h"
#include "base/text.h"

namespace base {

Error::Error(std::string type_name, const std::string& message)
    : std::runtime_error(message), type_name_(std::move(type_name)) {}

namespace {

// With call "open", errno 2 and a file name, the result is "open: [Errno 2] " plus the system
// text, then ": " and the quoted name; an empty call adds no prefix and a missing file name adds
// no suffix.
std::string errno_message(int err, const std::string& strerror_text,
                          const std::optional<std::string>& filename, std::string_view call) {
    std::string message;
    if (!call.empty()) message.append(call).append(": ");
    message += "[Errno " + numbers::integer(static_cast<std::int64_t>(err)) + "] " +
                          strerror_text;
    if (filename) message += ": " + base::quoted(*filename);
    return message;
}

// The kinds the system names for an errno; only the first two have classes of their own
// because callers catch those, the others keep their name for the description alone.
const char* errno_type_name(int err) {
    // Codes that share a kind share a name, and any errno not listed is named "OSError".
    switch (err) {
        case ENOENT: return "FileNotFoundError";
        case EACCES:
        case EPERM: return "PermissionError";
        case EEXIST: return "FileExistsError";
        case EISDIR: return "IsADirectoryError";
        case ENOTDIR: return "NotADirectoryError";
        case EINTR: return "InterruptedError";
        case ECHILD: return "ChildProcessError";
        case EPIPE:
        case ESHUTDOWN: return "BrokenPipeError";
        case ECONNABORTED: return "ConnectionAbortedError";
        case ECONNREFUSED: return "ConnectionRefusedError";
        case ECONNRESET: return "ConnectionResetError";
        case ESRCH: return "ProcessLookupError";
        case ETIMEDOUT: return "TimeoutError";
        case EAGAIN:
        case EALREADY:
        case EINPROGRESS: return "BlockingIOError";
        default: return "OSError";
    }
}

// OSError's constructor that takes a type name is protected, so this subclass opens it up: the
// thrown error carries a specific name and is still caught as OSError or Error.
class NamedOSError : public OSError {
public:
    NamedOSError(std::string type_name, int err, const std::string& text,
                 const std::optional<std::string>& filename, std::string_view call)
        : OSError(std::move(type_name), err, text, filename, call) {}
};

[[noreturn]] void raise_errno_impl(int err, const std::optional<std::string>& filename,
                                   std::string_view call = {}) {
    // The text is fetched once and used both in the message and as strerror_text() of the thrown
    // error.
    const std::string text = strerror_text(err);
    switch (err) {
        case ENOENT: throw FileNotFoundError(err, text, filename, call);
        case EACCES:
        case EPERM: throw PermissionError(err, text, filename, call);
        // Only ENOENT, EACCES and EPERM get classes callers can catch by type; every other errno
        // is caught only as OSError, and its name shows the kind.
        default: throw NamedOSError(errno_type_name(err), err, text, filename, call);
    }
}

}  // namespace

OSError::OSError(std::string type_name, int err, const std::string& strerror_text,
                 const std::optional<std::string>& filename, std::string_view call)
    : Error(std::move(type_name), errno_message(err, strerror_text, filename, call)),
      errno_(err),
      strerror_(strerror_text) {}

void OSError::raise_errno(int err) { raise_errno_impl(err, std::nullopt); }

void OSError::raise_errno(int err, const std::string& filename) { raise_errno_impl(err, filename); }

void OSError::raise_errno_from(std::string_view call, int err) { raise_errno_impl(err, std::nullopt, call); }

std::string strerror_text(int err) {
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    // strerror_r fills at most these 256 bytes; a null result still yields a text.
    return text ? std::string(text) : std::string("Unknown error");
}

std::string error_type_name(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->type_name();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Exception";
}

std::string describe_error(const std::exception& e, std::string (*shown)(std::string_view)) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError()";
    const auto text = [shown](const std::string& t) { return base::quoted(shown ? shown(t) : t); };
    const std::string name = error_type_name(e);
    // An OSError built from a message alone has no errno, so it falls through to the message form.
    if (const auto* os_error = dynamic_cast<const OSError*>(&e); os_error && os_error->error_number()) {
        return name + "(" + numbers::integer(static_cast<std::int64_t>(*os_error->error_number())) +
               ", " + text(os_error->strerror_text()) + ")";
    }
    const std::string message = e.what();
    // An empty message gives "Name()" rather than an empty quoted text.
    if (message.empty()) return name + "()";
    return name + "(" + text(message) + ")";
}

std::string describe_error(const std::exception& e) { return describe_error(e, nullptr); }

}  // namespace base
