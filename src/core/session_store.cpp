#include "core/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "core/internal/records.h"
#include "core/internal/session_store.h"
#include "core/paths.h"
#include "platform/os.h"
#include "platform/vault.h"

namespace core::session_store {
namespace detail {
namespace {

class LibsecretBackend : public VaultBackend {
public:
    BackendKind kind() const override { return BackendKind::Libsecret; }
    std::optional<std::string> get_password(const std::string& service, const std::string& account) override {
        return platform::vault::read(service, account);
    }
    void set_password(const std::string& service, const std::string& account, const std::string& value) override {
        platform::vault::write(service, account, value);
    }
    void delete_password(const std::string& service, const std::string& account) override {
        if (!platform::vault::remove(service, account)) throw base::RuntimeError("no such session item in the vault");
    }
};

// What the system offers when no secure vault is reachable: it keeps nothing.
class NoStorageBackend : public VaultBackend {
public:
    BackendKind kind() const override { return BackendKind::NoStorage; }
    std::optional<std::string> get_password(const std::string&, const std::string&) override { refuse(); }
    void set_password(const std::string&, const std::string&, const std::string&) override { refuse(); }
    void delete_password(const std::string&, const std::string&) override { refuse(); }

private:
    [[noreturn]] static void refuse() { throw base::RuntimeError("no credential vault is available"); }
};

struct Selection {
    std::mutex mutex;
    std::optional<BackendSelector> selector;
};

Selection& selection() {
    static Selection& value = *new Selection;  // never destroyed: other threads may outlive exit
    return value;
}

}  // namespace

std::shared_ptr<VaultBackend> platform_backend() {
    // Keychain and Credential Manager are not built into this Linux program; on any other
    // system there is no vault and the user signs in at every launch.
    if (platform::os() == platform::Os::Linux && platform::vault::secret_service_available()) {
        return std::make_shared<LibsecretBackend>();
    }
    return std::make_shared<NoStorageBackend>();
}

void set_backend_selector(std::optional<BackendSelector> selector) {
    Selection& s = selection();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.selector = std::move(selector);
}

bool is_secure(BackendKind kind) {
    switch (kind) {
        case BackendKind::MacKeychain:
        case BackendKind::WindowsCredentialManager:
        case BackendKind::SecretService:
        case BackendKind::Libsecret:
        case BackendKind::KWallet: return true;
        default: return false;
    }
}

std::shared_ptr<VaultBackend> secure_backend() {
    try {
        std::optional<BackendSelector> selector;
        {
            Selection& s = selection();
            std::lock_guard<std::mutex> guard(s.mutex);
            selector = s.selector;
        }
        const std::shared_ptr<VaultBackend> selected = selector ? (*selector)() : platform_backend();
        if (!selected) return nullptr;
        // A chain is searched member by member, so a plain-file member ahead of a real
        // vault is passed over rather than given the session.
        std::vector<std::shared_ptr<VaultBackend>> candidates;
        if (selected->kind() == BackendKind::Chain) {
            candidates = selected->members();
        } else {
            candidates.push_back(selected);
        }
        for (const auto& candidate : candidates) {
            if (candidate && is_secure(candidate->kind())) return candidate;
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::optional<base::Json> decode(std::string_view raw) {
    try {
        base::Json value = base::json::parse(raw);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

const std::string& service_name() {
    static const std::string value(SERVICE);
    return value;
}

const std::string& account_name() {
    static const std::string value(ACCOUNT);
    return value;
}

std::filesystem::path legacy_path() { return core::paths::data_dir() / "session.json"; }

void delete_legacy() {
    const std::filesystem::path path = legacy_path();
    // Gone already (an overlapping call), or not removable now: the next call tries again.
    (void)::unlink(path.c_str());
}

// Whether the legacy file is there, following a link: a link whose target is missing
// counts as absent. Errors other than absence (a folder that may not be searched) throw.
bool legacy_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    base::OSError::raise_errno(err, path.string());
}

// The legacy session as a JSON object, or nothing. Opened without following a link and
// checked on the open descriptor, so a link put in its place between a test and the read
// cannot make the program read (and keep in the vault) another file.
std::optional<base::Json> read_legacy(const std::filesystem::path& path) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return std::nullopt;
    base::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return detail::decode(text);
}

}  // namespace

base::Json load_session() {
    const std::shared_ptr<detail::VaultBackend> backend = detail::secure_backend();
    const std::filesystem::path legacy = legacy_path();
    if (!backend) {
        // No secure place to move it to: the plain-text session is discarded unread.
        delete_legacy();
        return nullptr;
    }
    std::optional<std::string> stored;
    try {
        stored = backend->get_password(service_name(), account_name());
    } catch (...) {
        delete_legacy();
        return nullptr;
    }
    if (stored) {
        delete_legacy();
        const std::optional<base::Json> session = detail::decode(*stored);
        return session ? *session : base::Json(nullptr);
    }
    if (!legacy_exists(legacy)) return nullptr;

    base::Json result = nullptr;
    try {
        if (std::optional<base::Json> session = read_legacy(legacy)) {
            backend->set_password(service_name(), account_name(), base::json::dump(*session));
            result = std::move(*session);
        }
    } catch (...) {
        // A refused vault write loses the legacy session: the file goes all the same and
        // the user signs in again, which is better than keeping a token in plain text.
        result = nullptr;
    }
    delete_legacy();
    return result;
}

void save_session(const base::Json& session) {
    if (const auto backend = detail::secure_backend()) {
        try {
            // A stored session that cannot be read back would sign the user out at the
            // next launch, so one holding a non-finite number is not stored; like every
            // vault failure, that stays the program's own.
            core::detail::require_finite(session);
            backend->set_password(service_name(), account_name(), base::json::dump(session));
        } catch (...) {
        }
    }
    delete_legacy();
}

void clear_session() {
    if (const auto backend = detail::secure_backend()) {
        try {
            backend->delete_password(service_name(), account_name());
        } catch (...) {
        }
    }
    delete_legacy();
}

}  // namespace core::session_store
