#pragma once
// The event log: event_log.jsonl in the per-user folder, one line per upload-flow event the
// web interface reports. Storage only: the program never reads it back.
//
// No lock: each entry is one write(2) on an O_APPEND descriptor, so lines of concurrent
// calls never mix (their order is the order of the writes, not of their stamps).
#include <filesystem>

#include "base/json.h"

namespace core::event_log {

// Fixes the log's path, event_log.jsonl in the per-user folder as it is now; later changes
// of the home folder do not move it. Start-up calls it once; without that the first
// record() fixes it. Throws the home lookup's error.
void init();

// The fixed path (fixing it now when init() has not run). Throws like init().
std::filesystem::path log_path();

// Appends {"at": <local time with microseconds and offset>, ...event} as one line; an "at"
// of the event keeps the first place with the event's own value. Never raises: a missing
// folder is created with its parents, and an event that is not an object, a folder that
// cannot be made or a file that cannot be written end the call with nothing written.
void record(const base::Json& event);

}  // namespace core::event_log
