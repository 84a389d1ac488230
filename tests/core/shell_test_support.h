#pragma once
// A fixture for the shell's and the core's tests: a selected operating system for one
// test. The temporary folder and the scoped environment variable are in tests/support/.
#include <optional>

#include "platform/os.h"

namespace shell_test {

// Selects the operating system the program believes it runs on, for one test.
class SelectedOs {
public:
    explicit SelectedOs(platform::Os os) { platform::set_os_for_tests(os); }
    ~SelectedOs() { platform::set_os_for_tests(std::nullopt); }
    SelectedOs(const SelectedOs&) = delete;
    SelectedOs& operator=(const SelectedOs&) = delete;
};

}  // namespace shell_test
