#pragma once
// The signed-in session of the web interface, kept only in a secure credential vault of
// the system (here the Secret Service), never in a plain file: without such a vault
// nothing is stored and the user signs in at every launch. A plain-text session.json left
// by earlier versions in the per-user folder is moved into the vault once and removed.
//
// Thread: any thread but the GUI thread (a locked vault may wait for an unlock prompt).
// No lock: each access is one read, write or delete of the one item; of two overlapping
// saves the later write stands. Nothing here is logged.
#include <string_view>

#include "base/json.h"

namespace core::session_store {

// The vault item: service = the application's bundle identifier, account "session".
inline constexpr std::string_view SERVICE = "com.pelmo.desktop";
inline constexpr std::string_view ACCOUNT = "session";

// The stored session object, or null (no vault, no item, an item that is not a JSON
// object, a vault that cannot be read). Migrates a legacy session.json when the vault has
// no item, and removes that file in every case but two (neither file nor item; a link
// whose target is missing). Throws only when the per-user folder cannot be worked out or
// the legacy file's existence cannot be tested (e.g. PermissionError).
base::Json load_session();

// Writes the session (any JSON value, as one ASCII line) over the item when there is a
// vault; vault errors are ignored. Then removes the legacy file. Throws only when the
// per-user folder cannot be worked out.
void save_session(const base::Json& session);

// Deletes the item when there is a vault (no item is fine; vault errors are ignored), then
// removes the legacy file. Throws only when the per-user folder cannot be worked out.
void clear_session();

}  // namespace core::session_store
