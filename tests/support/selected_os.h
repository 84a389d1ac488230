#pragma once
// The operating system the program believes it runs on, as a test chooses it: the one way
// tests select the macOS and Windows branches. The real system again when the object ends,
// so a fixture holds one and its tests select through it.
#include <optional>

#include "platform/internal/os.h"
#include "platform/os.h"

namespace test_support {

class SelectedOs {
public:
    SelectedOs() = default;  // the real system until select()
    explicit SelectedOs(platform::Os os) { select(os); }
    ~SelectedOs() { platform::detail::set_os_for_tests(std::nullopt); }
    SelectedOs(const SelectedOs&) = delete;
    SelectedOs& operator=(const SelectedOs&) = delete;

    void select(platform::Os os) { platform::detail::set_os_for_tests(os); }
};

}  // namespace test_support
