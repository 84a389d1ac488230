#pragma once
// The credential-vault facility behind core::session_store, as a seam: which backend the
// user's system selects, what kind each backend is, and a chain backend's members. Only
// five kinds count as secure; a plain-file store, a store of nothing or any other kind
// means no vault. Tests install a selector that hands out fakes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace core::session_store::detail {

enum class BackendKind {
    // The secure kinds.
    MacKeychain,
    WindowsCredentialManager,
    SecretService,
    Libsecret,
    KWallet,
    // A list of other backends with no storage of its own.
    Chain,
    // Not secure.
    PlainFile,
    NoStorage,
    Other,
};

class VaultBackend {
public:
    virtual ~VaultBackend() = default;
    // The backend's own implementation, exactly (never a kind it resembles).
    virtual BackendKind kind() const = 0;
    // A chain's members in the chain's order (highest priority first); empty otherwise.
    virtual std::vector<std::shared_ptr<VaultBackend>> members() const { return {}; }
    // The item's text, nothing when there is none; throws when the vault fails.
    virtual std::optional<std::string> get_password(const std::string& service, const std::string& account) = 0;
    // Creates or replaces the item; throws when the vault refuses.
    virtual void set_password(const std::string& service, const std::string& account, const std::string& value) = 0;
    // Removes the item; may throw when there is none.
    virtual void delete_password(const std::string& service, const std::string& account) = 0;
};

// The backend the system currently selects for the user (may throw).
using BackendSelector = std::function<std::shared_ptr<VaultBackend>()>;

// The platform's own selection: on Linux the Secret Service through libsecret when one is
// reachable, else a backend that stores nothing.
std::shared_ptr<VaultBackend> platform_backend();

// Tests only: select backends another way (nothing: the platform's again).
void set_backend_selector(std::optional<BackendSelector> selector);

bool is_secure(BackendKind kind);

// The first secure candidate of the selection (a chain's members in order, else the
// selected backend itself); nothing when none qualifies or anything fails.
std::shared_ptr<VaultBackend> secure_backend();

// A JSON object from the text, else nothing (other JSON values, text that is not JSON).
std::optional<base::Json> decode(std::string_view raw);

}  // namespace core::session_store::detail
