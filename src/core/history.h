#pragma once
// The upload history: upload_history.json in the per-user folder, the web interface's own
// record of what the backend has confirmed. One JSON array, oldest record first, written
// whole (two-blank indent, ASCII only, no final line break) on every rewrite.
//
// Any thread may call these. One operation at a time has the file; record calls that wait
// for it meanwhile go into the next rewrite together, so a burst of them costs a few
// rewrites, not one each. The history read (checked, in the file's layout) is kept between
// calls while the file shows the same stat stamp (device, inode, size, change times), so a
// record costs no read or parse; a file changed from outside is read again. None of them
// writes to the diagnostics log.
#include "base/json.h"

namespace core::history {

// The parsed file as it stands (not checked to be an array); an empty array when the file
// or the home folder is missing, or when the file does not parse (not UTF-8, not JSON).
// Creates the per-user folder (one level) when it is missing. Throws the fitting OSError
// when the file is there but cannot be read (a passing EACCES or EIO): an empty answer
// would tell the page that nothing was ever uploaded. Only a regular file is read, never
// through a link: a link, a FIFO or a device at the path fails the call at once (ELOOP,
// EINVAL), and so does every record until it is gone.
base::Json load_history();

// Appends `record` (any JSON value, stored unchanged) and returns once a rewrite that holds
// it is on disk: temp file + fsync + rename, so a crash leaves the old or the new history,
// never a cut one. Throws, and keeps nothing of the record:
// - the fitting OSError when the file cannot be read (it is left as it is) or the new one
//   cannot be written (the old one stays);
// - base::Error("AttributeError") when the file holds valid JSON that is not an array; the
//   file is then left as it was;
// - base::ValueError for a record holding a NaN or an infinity.
// A file that does not parse is renamed to "upload_history.json.unreadable-<UTC time>"
// beside it before the new history starts.
void record_upload(const base::Json& record);

// Deletes the file (a missing file is fine); every failure is ignored.
void clear_history();

}  // namespace core::history
