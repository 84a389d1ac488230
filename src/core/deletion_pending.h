#pragma once
// The deletion-pending flag: deletion_pending.json in the per-user folder names the one
// user whose account deletion the backend has accepted, because the backend offers no way
// to read a pending request back. Not a secret, and it outlives sign-out on purpose.
//
// Any thread may call these; one process-wide mutex covers each whole operation. None of
// them logs, and only a flag that cannot be read raises.
#include "base/json.h"

namespace core::deletion_pending {

// {"username": <text>} when the file holds an object whose "username" is non-empty text
// (blanks count); null for anything else, a missing file or home folder and a file that
// does not parse included. Throws the fitting OSError when the file is there but cannot be
// read (a passing EACCES or EIO).
base::Json get_deletion_pending();

// Writes {"username": <value>} on one line, whatever JSON value it is (a value that is not
// non-empty text later reads back as null), replacing any earlier flag. The file is
// replaced through a temp file + fsync + rename. Failures are ignored.
void set_deletion_pending(const base::Json& username);

// Deletes the file (a missing file is fine); failures are ignored.
void clear_deletion_pending();

}  // namespace core::deletion_pending
