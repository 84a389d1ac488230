#include "platform/browser.h"

#include <thread>
#include <vector>

#include "base/process.h"
#include "platform/os.h"

namespace platform::browser {

void open_url(const std::string& url) {
    std::vector<std::string> argv{os() == Os::MacOS ? "open" : "xdg-open", url};
    // The child gets descriptors 0-2 only and a session of its own, so neither the
    // lock socket nor the relay's listener outlives this process in a browser it starts.
    std::thread([argv = std::move(argv)] {
        try {
            base::process::run(argv, {.timeout_seconds = std::nullopt,
                                      .capture_output = false,
                                      .cwd = std::nullopt,
                                      .new_session = true});
        } catch (...) {
            // A missing or failing launcher shows as a sign-in that never comes back.
        }
    }).detach();
}

}  // namespace platform::browser
