/*
 * Works out the per-user folder and the diagnostics log path without touching the disk. The home
 * folder comes from USERPROFILE or HOMEDRIVE plus HOMEPATH on Windows, and elsewhere from HOME,
 * falling back to the account database entry for the current user id. Every call reads the
 * environment afresh, so a changed variable takes effect at once.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal/paths.h"
#include "base/error.h"
#include "base/numbers.h"
#include "platform/os.h"

namespace core::paths {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::filesystem::path account_home() {
    // sysconf gives -1 when the system names no size limit, so the lookup starts from 16384 bytes
    // instead.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    const uid_t uid = ::getuid();
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit; the buffer doubles (16384, 32768, ...) and the
        // lookup repeats until it fits or fails otherwise.
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) base::OSError::raise_errno(rc);
        // A successful call with no result means the account database has no entry for this uid.
        if (!found || !found->pw_dir) {
            throw base::KeyError("getpwuid(): uid not found: " +
                                 base::numbers::integer(static_cast<std::int64_t>(uid)));
        }
        return std::filesystem::path(found->pw_dir);
    }
}

std::filesystem::path windows_home() {
    std::string profile = env_or_empty("USERPROFILE");
    if (!profile.empty()) return profile;
    std::string home_path = env_or_empty("HOMEPATH");
    if (home_path.empty()) throw base::KeyError("neither USERPROFILE nor HOMEPATH is set");
    // An unset HOMEDRIVE adds nothing, so the result is HOMEPATH alone; with both set, "C:" and
    // "\Users\x" give "C:\Users\x".
    return env_or_empty("HOMEDRIVE") + home_path;
}

}  // namespace

namespace detail {

std::filesystem::path home_dir() {
    if (platform::os() == platform::Os::Windows) return windows_home();
    std::string home = env_or_empty("HOME");
    // An empty HOME names no folder; joining it would put the per-user folder at the
    // file-system root.
    if (!home.empty()) return home;
    return account_home();
}

}  // namespace detail

std::filesystem::path data_dir() {
    return detail::home_dir() / std::string(DIR_NAME);
}

std::filesystem::path diag_log_path() {
    if (platform::os() == platform::Os::Windows) {
        std::string local = env_or_empty("LOCALAPPDATA");
        std::filesystem::path base_dir = local.empty() ? detail::home_dir() : std::filesystem::path(local);
        return base_dir / "Tavlin" / "startup.log";
    }
    return data_dir() / "startup.log";
}

}  // namespace core::paths
