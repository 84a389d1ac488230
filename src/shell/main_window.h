#pragma once
// The platform steps around the main window: data files beside the executable, the
// window's icon and title, the Windows runtime report, the MIME pins for the local page
// server, the last-resort error box, and the main-window factory.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/bridge.h"
#include "kit/kit.h"

namespace shell {

// The absolute path of a data file (`rel` with "/" separators): below the first
// candidate folder where it exists, else below the last candidate, existing or not.
std::string resource(std::string_view rel);

// The installed version: the VERSION data file without surrounding white space, else the
// project file beside the executable (a run from the sources), else empty. A VERSION file
// longer than 256 bytes holds no version and counts as one that cannot be read. Throws
// UnicodeDecodeError when VERSION exists but is not UTF-8 text.
std::string installed_version();

// The platform's icon file when it exists (packaging/icons/tavlin.png, .ico on Windows).
std::optional<std::string> window_icon();

// "Pelmo Desktop <version>", then " — <ENV>" outside prod ("?" for a rejected name).
// Throws what reading the VERSION file throws other than a file-system error.
std::string window_title();

// Windows only: logs the web-view runtime's version, the process architecture and
// whether the kit's interop layer loads. Elsewhere returns at once.
void check_windows_runtime();

// Pins ".js" to text/javascript and ".css" to text/css in the page server's MIME table
// and logs what the table held before.
void pin_mime_types();

// Windows only: a modal error box with `text`; elsewhere nothing. Never throws.
void fatal_dialog(std::string_view text);

// The main window on the kit in use, showing `index_html` with `js_api` as its bridge;
// logs "page loaded: <url>" after every load. Errors of the kit reach the caller.
std::shared_ptr<kit::Window> create_main_window(std::shared_ptr<kit::Bridge> js_api,
                                                const std::string& index_html, bool hidden = false);

// The factory as the update flow receives it: the bridge and page are bound, `hidden`
// stays the caller's.
using MainWindowFactory = std::function<std::shared_ptr<kit::Window>(bool hidden)>;

}  // namespace shell
