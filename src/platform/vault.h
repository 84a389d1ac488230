#pragma once
// The Secret Service (the Linux desktops' credential vault), reached through libsecret on
// the session bus: generic-password items addressed by service and account.
//
// Thread: never call these on the GUI thread. A locked collection may put up an unlock
// prompt, and the calls wait for the user; they assert that the caller does not own the
// default main context (the GTK loop's).
#include <optional>
#include <string>

namespace platform::vault {

// Whether a Secret Service answers on the session bus now. Never raises; no bus, no
// service and any other failure read as false.
bool secret_service_available();

// The stored text of the item, nothing when there is none. Throws base::RuntimeError with
// the service's message when the vault cannot be read (locked, refused, gone).
std::optional<std::string> read(const std::string& service, const std::string& account);

// Creates the item or replaces its text, in the default collection. Throws
// base::RuntimeError when the vault refuses.
void write(const std::string& service, const std::string& account, const std::string& secret);

// Deletes the item; false when there was none. Throws base::RuntimeError when the vault
// refuses.
bool remove(const std::string& service, const std::string& account);

}  // namespace platform::vault
