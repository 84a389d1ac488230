#pragma once
// Test seam of the event log.
#include <filesystem>
#include <optional>

namespace core::event_log::detail {

// Tests only: replace the fixed path (nothing: fix it afresh at the next use).
void set_log_path(std::optional<std::filesystem::path> path);

}  // namespace core::event_log::detail
