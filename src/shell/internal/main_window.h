#pragma once
// The main window's inner pieces: the data-file search, the window parameters and the
// Windows runtime probe, reached by tests.
#include "shell/main_window.h"

namespace shell {

namespace detail {

// Folders searched by resource(), in order.
std::vector<std::string> resource_dirs();

// The window parameters create_main_window passes to the kit.
kit::WindowOptions main_window_options(std::shared_ptr<kit::Bridge> js_api, const std::string& index_html,
                                       bool hidden);

inline constexpr std::string_view WEBVIEW_RUNTIME_CLIENT = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// What the Windows runtime report reads, so tests can script it on any system.
struct WindowsRuntimeProbe {
    // The `pv` value under hive\key, or nothing when the key or value cannot be read.
    std::function<std::optional<std::string>(const std::string& hive, const std::string& key)> read_pv;
    std::function<std::optional<std::string>(const std::string& name)> get_env;
    std::function<void()> load_interop;  // throws when the layer cannot be loaded
    int pointer_bits = 64;
};
// Nothing: the real probe again.
void set_windows_runtime_probe_for_tests(std::optional<WindowsRuntimeProbe> probe);

inline constexpr std::string_view INTEROP_LAYER = "WebView2Loader";
inline constexpr std::string_view INTEROP_RUNTIME_VARIABLE = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

}  // namespace detail

}  // namespace shell
