/*
 * Finds data files by searching the platform's data folders and then the executable's own folder,
 * and builds the window title from the installed version and the current environment name.
 * installed_version reads the VERSION data file through resource(), else the project file beside
 * the executable, else gives empty; window_title and main_window_options build on it. The Windows
 * runtime report reads through a probe that tests may swap in under probe_mutex; otherwise it uses
 * real_probe, which on this build finds no registry values and cannot load the interop layer.
 */
#include "shell/main_window.h"


#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "shell/internal/main_window.h"
#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/env.h"
#include "kit/mime.h"
#include "platform/os.h"
#include "platform/regular_file.h"
#include "core/diag_log.h"
#include "internal/version.h"
#include "version.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace shell {
using core::diag_log::diag;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PRODUCT = "Pelmo Desktop";
constexpr std::string_view FATAL_CAPTION = "Pelmo Desktop — startup error";

bool on_windows() { return platform::os() == platform::Os::Windows; }

// An empty executable path gives an empty folder, so the last search folder is "" and resource()
// then falls back to `rel` as a relative path.
fs::path executable_dir() {
    std::string exe = platform::executable_path();
    return exe.empty() ? fs::path() : fs::path(exe).parent_path();
}

// The longest VERSION file that can hold a version. A longer one is treated as a file that
// cannot be read: its text would otherwise become the window title whole.
constexpr std::size_t MAX_VERSION_FILE_BYTES = 256;

// The error_code overload keeps permission or I/O errors from throwing; such a path simply counts
// as absent.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}


// probe_mutex guards test_probe() between set_windows_runtime_probe_for_tests and
// check_windows_runtime.
std::mutex probe_mutex;
std::optional<detail::WindowsRuntimeProbe>& test_probe() {
    static std::optional<detail::WindowsRuntimeProbe> probe;
    return probe;
}

// Only get_env and pointer_bits reflect the real process here: read_pv always gives nothing, so
// the report says NOT FOUND, and load_interop always throws. For example, 8-byte pointers give
// pointer_bits 64.
detail::WindowsRuntimeProbe real_probe() {
    detail::WindowsRuntimeProbe probe;
    probe.read_pv = [](const std::string&, const std::string&) -> std::optional<std::string> {
        // The registry exists only on Windows; its reader is not part of this build.
        return std::nullopt;
    };
    probe.get_env = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    probe.load_interop = [] { throw base::OSError("the interop layer is not part of this build"); };
    probe.pointer_bits = static_cast<int>(sizeof(void*) * 8);
    return probe;
}

}  // namespace

namespace detail {

// The executable's folder is always appended last, so the list is never empty and resource() may
// take back() safely.
std::vector<std::string> resource_dirs() {
    std::vector<std::string> dirs;
    for (const fs::path& dir : platform::data_file_dirs()) dirs.push_back(dir.string());
    // Last the folder of the start-up code: no self-extracting package reports an unpack
    // folder for this build, so that is the executable's own.
    dirs.push_back(executable_dir().string());
    return dirs;
}

// The title is computed on each call, so this throws whatever window_title throws.
kit::WindowOptions main_window_options(std::shared_ptr<kit::Bridge> js_api, const std::string& index_html,
                                       bool hidden) {
    kit::WindowOptions options;
    options.hidden = hidden;
    options.title = window_title();
    options.url = index_html;
    options.js_api = std::move(js_api);
    options.width = 980;
    options.height = 760;
    options.min_size = kit::Size{720, 600};
    options.background_color = "#1a1a1a";
    return options;
}

// Passing nothing clears the override, and the next check_windows_runtime uses real_probe again.
void set_windows_runtime_probe_for_tests(std::optional<WindowsRuntimeProbe> probe) {
    std::lock_guard lock(probe_mutex);
    test_probe() = std::move(probe);
}

}  // namespace detail

// Only a base::OSError from reading VERSION (missing, unreadable or over the size limit) falls
// back to the project file, and any failure there gives "". A VERSION file that reads but is not
// UTF-8 throws instead. For example, "1.4.2\n" gives "1.4.2".
std::string installed_version() {
    std::string text;
    try {
        text = platform::read_regular_file(resource("VERSION"), MAX_VERSION_FILE_BYTES);
    } catch (const base::OSError&) {
        try {
            // A run from the sources: the project file stands in for the data file.
            return version::read(executable_dir() / version::detail::default_path());
        } catch (const std::exception&) {
            return {};
        }
    }
    if (!base::unicode::is_valid_utf8(text))
        throw core::env::UnicodeDecodeError("'utf-8' codec can't decode the VERSION file: invalid utf-8");
    return base::unicode::strip(text);
}

// The folder list is rebuilt on every call. With folders [A, exe], "VERSION" gives A/VERSION if it
// exists, else exe/VERSION whether or not that exists.
std::string resource(std::string_view rel) {
    std::vector<std::string> dirs = detail::resource_dirs();
    for (const std::string& dir : dirs) {
        fs::path candidate = fs::path(dir) / fs::path(std::string(rel));
        if (present(candidate)) return candidate.string();
    }
    return (fs::path(dirs.back()) / fs::path(std::string(rel))).string();
}

std::optional<std::string> window_icon() {
    std::string icon = resource(on_windows() ? "packaging/icons/tavlin.ico" : "packaging/icons/tavlin.png");
    // resource() may return its fallback path for a file that does not exist, so existence is
    // checked again here.
    if (!present(icon)) return std::nullopt;
    return icon;
}

// Stripping happens before the environment suffix: an empty version turns "Pelmo Desktop " into
// "Pelmo Desktop". Version "1.4.2" with env "staging" gives "Pelmo Desktop 1.4.2 — STAGING".
std::string window_title() {
    std::string title = base::unicode::strip(std::string(PRODUCT) + " " + installed_version());
    std::string env;
    try {
        env = core::env::current_env();
    } catch (const base::ValueError&) {
        env = "?";
    }
    if (env != "prod") title += " — " + base::ascii_upper(env);
    return title;
}

void check_windows_runtime() {
    if (!on_windows()) return;
    detail::WindowsRuntimeProbe probe;
    {
        // The probe is copied under the lock and used after it is released, so a test that
        // replaces the probe meanwhile does not affect this report.
        std::lock_guard lock(probe_mutex);
        probe = test_probe() ? *test_probe() : real_probe();
    }
    const std::string client(detail::WEBVIEW_RUNTIME_CLIENT);
    const std::array<std::pair<std::string, std::string>, 3> locations = {{
        {"HKEY_LOCAL_MACHINE", "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + client},
        {"HKEY_LOCAL_MACHINE", "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + client},
        {"HKEY_CURRENT_USER", "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + client},
    }};
    std::optional<std::string> runtime;
    for (const auto& [hive, key] : locations) {
        std::optional<std::string> pv = probe.read_pv(hive, key);
        if (pv && !pv->empty() && *pv != "0.0.0.0") {
            runtime = pv;
            break;
        }
    }
    diag("WebView2 runtime: " + (runtime ? "v" + *runtime : std::string("NOT FOUND")));

    const std::string variable(detail::INTEROP_RUNTIME_VARIABLE);
    std::optional<std::string> selected = probe.get_env(variable);
    diag("process arch: " + base::numbers::integer(probe.pointer_bits) + "bit (64-bit), " + variable + "=" +
         (selected ? *selected : std::string("<unset>")));

    std::string layer = std::string(detail::INTEROP_LAYER) + "/.NET: ";
    // A failed load is only logged. Exceptions from read_pv or get_env are not caught here and
    // reach the caller.
    try {
        probe.load_interop();
        diag(layer + "import OK");
    } catch (const std::exception& e) {
        diag(layer + "FAILED — " + base::describe_error(e));
    }
}

void pin_mime_types() {
    auto shown = [](const std::optional<std::string>& type) { return type ? base::quoted(*type) : "None"; };
    // Guesses are taken before add_type so the log shows the table as it was, with "None" for an
    // extension that had no type.
    std::optional<std::string> js = kit::mime::guess_type("x.js");
    std::optional<std::string> css = kit::mime::guess_type("x.css");
    // The web view refuses module scripts served with any other type, and the window
    // would then show nothing but its background.
    kit::mime::add_type(".js", "text/javascript");
    kit::mime::add_type(".css", "text/css");
    diag("mime types before pin: {'.js': " + shown(js) + ", '.css': " + shown(css) +
         "} (pinned .js=text/javascript .css=text/css)");
}

void fatal_dialog(std::string_view text) {
#ifdef _WIN32
    // The catch swallows any exception, for example from allocating the wide strings, so this
    // function never throws.
    try {
        auto wide = [](std::string_view utf8) {
            // The first call measures the UTF-16 length and the second fills the buffer. The sizes
            // are passed explicitly, so no terminator is converted; the wstring supplies one for
            // c_str().
            int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
            std::wstring out(static_cast<std::size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
            return out;
        };
        MessageBoxW(nullptr, wide(text).c_str(), wide(FATAL_CAPTION).c_str(), 16);
    } catch (...) {
    }
#else
    (void)text;
    (void)FATAL_CAPTION;
#endif
}

std::shared_ptr<kit::Window> create_main_window(std::shared_ptr<kit::Bridge> js_api, const std::string& index_html,
                                                bool hidden) {
    std::shared_ptr<kit::Window> window =
        kit::current().create_window(detail::main_window_options(std::move(js_api), index_html, hidden));
    // The callback runs after every page load, not only the first.
    window->on_loaded([](kit::Window& loaded) { diag("page loaded: " + loaded.get_current_url()); });
    return window;
}

}  // namespace shell
