#pragma once
// The upload history: upload_history.json in the per-user folder, the web interface's own
// record of what the backend has confirmed. One JSON array, oldest record first, written
// whole (two-blank indent, ASCII only, no final line break) on every record.
//
// Any thread may call these; one process-wide mutex covers each whole operation, so
// records confirmed at the same moment by parallel uploads are all kept. None of them
// writes to the diagnostics log.
#include "base/json.h"

namespace core::history {

// The parsed file as it stands (not checked to be an array); an empty array when the file
// is missing, unreadable, not UTF-8 or not JSON, or the per-user folder cannot be made.
// Creates the per-user folder (one level) when it is missing.
base::Json load_history();

// Appends `record` (any JSON value, stored unchanged) and writes the whole array back.
// The file is replaced through a temp file + fsync + rename, so a crash leaves the old or
// the new history, never a cut one. A failed write is ignored. Throws
// base::Error("AttributeError") when the file holds valid JSON that is not an array; the
// file is then left as it was.
void record_upload(const base::Json& record);

// Deletes the file (a missing file is fine); every failure is ignored.
void clear_history();

}  // namespace core::history
