#pragma once
// Test seam of the clock: a fixed now, so a rule that counts from now (the footage age
// limit) can be pinned to the second. Tests only.
#include <optional>

namespace base::clock::detail {

// now_seconds() returns `seconds` until called with nothing.
void set_now_for_tests(std::optional<double> seconds);

}  // namespace base::clock::detail
