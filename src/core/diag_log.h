#pragma once
// The diagnostics log (startup.log): the process-wide writer, the scrub that masks
// secrets left by older builds, and the copy of the window kit's records. Each entry is
// the local time as YYYY-MM-DDTHH:MM:SS, two blanks, the redacted message and a line
// break, appended with one write; nothing is buffered or held open between entries.
#include <filesystem>
#include <string_view>

#include "kit/log.h"

namespace core::diag_log {

// The log path after its folder (and missing parents) has been made; outside Windows
// the folder then gets mode 0700 (a failure of that alone is ignored). Throws the
// folder's OSError.
std::filesystem::path prepared_diag_log_path();

// Appends one entry, the message as logsafe::redact_entry() shows it (masked, at most
// a bounded head of a very long message, saying how much was cut). Never fails: an entry
// that cannot be written is lost.
// Outside Windows the file is created with mode 0600 and set to 0600 after each entry.
void diag(std::string_view msg);

// Rewrites an existing log through the redactor once, when that changes anything; the
// rewritten file has mode 0600. An absent, unreadable or non-UTF-8 log is left alone.
// Only what was written since the last scrub is read and masked: where that scrub ended,
// and by which masker, is kept in "startup.log.scrubbed" beside the log, and a log that
// no longer matches it (shrunk, replaced, rewritten there, or scrubbed by another masker)
// is scrubbed whole. The writers here move that mark past the entries they append right
// at it, so the next start does not mask them again. A line longer than twice an entry is
// cut as an entry is. Something other than a regular file at the log's path is never
// waited on: a line on standard error says so, and no entry is written there. Never fails.
void scrub_existing_log();

// Copies every record that the window kit's logger lets through into the log as
// "[kit] LEVEL message" (an attached error on the following lines). Returns the handler
// id, so a caller can detach it with kit::logger().remove_handler().
kit::Logger::HandlerId route_window_kit_logs();

// The writer of the other subsystems' lines (tag such as "[oauth_bridge] " or
// "[updater] "): redacts as diag() does, prints tag and message to standard output, then
// appends the entry, creating a missing folder, without changing any folder or file mode.
void tagged_log(std::string_view tag, std::string_view msg);

}  // namespace core::diag_log
