#pragma once
// Test seam of core/logsafe: the entry cut at any length, so tests and the fuzz target can
// put values across the cut without building quarter-megabyte texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace core::logsafe::detail {

// redact_entry() keeping at most `keep` bytes of the message.
std::string redact_entry(std::string_view msg, std::size_t keep);

}  // namespace core::logsafe::detail
