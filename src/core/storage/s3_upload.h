#pragma once
// The presigned-URL upload: one HTTPS PUT of a gated file to a URL the page obtained from
// the backend, after a CPU gate, cancellable until the answer, through the program's one
// HTTPS client (platform/https.h), whose trust start-up sets.
//
// Threads: upload_file runs on the bridge's threads, several at a time. It shares the TLS
// trust (read-only), the caller's cancel event and the pool of file buffers, whose lock
// is held only to take or give back a buffer, never during a read or a send.
#include "base/event.h"
#include "base/json.h"

namespace core::storage::s3_upload {

// Physical cores, else logical processors, else 4; read afresh on every call.
int cpu_core_count();

// PUTs the bytes of the file at `path` to `presigned_url` and returns an UploadResult:
// {"ok": true}, or {"ok": false, "reason": ...} with "cancelled", "path is not a regular
// file on an external drive", or the text of the error that ended the upload. Only https
// URLs are used, and none with user information ("user:pass@"). A cancel ends the
// transfer within a second whatever its phase: connecting, the TLS handshake, a send the
// server does not take, an answer that never ends, or the read of the file, which stops at
// the cancel (the whole file is still read before any network work).
// Once the whole body was taken, an answer that the server finishes within half a second
// of the cancel is still reported. A file that shrinks while it is read is sent only as
// far as it reaches after the read. `allowed_roots` is the list of roots for the path gate
// (null or an empty list admits nothing). Blocks for the CPU wait and the whole transfer.
//
// The file's bytes are held in memory until the call returns; that memory serves later
// uploads while any upload runs and is released when the last one ends.
//
// Throws (rather than returning a reason) only for what fails before the file is opened:
// a path that is no usable path text (TypeError/ValueError), the CPU measurement, or a
// `cpu_limit` that is not a number (TypeError).
base::Json upload_file(const base::Json& path, const base::Json& presigned_url, const base::Event& cancel_event,
                       const base::Json& cpu_limit = 60, const base::Json& allowed_roots = nullptr);

}  // namespace core::storage::s3_upload
