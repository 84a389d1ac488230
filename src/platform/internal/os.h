#pragma once
// The seam behind platform::os(): tests select the macOS and Windows branches here, so they
// run against stand-ins. Tests reach it through test_support::SelectedOs.
#include <optional>

#include "platform/os.h"

namespace platform::detail {

// Pretend to run on `os` (nothing: the real one again).
void set_os_for_tests(std::optional<Os> os);

}  // namespace platform::detail
