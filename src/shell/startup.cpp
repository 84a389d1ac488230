#include "shell/startup.h"

#include <sys/utsname.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/api.h"
#include "core/diag_log.h"
#include "core/event_log.h"
#include "core/exit_status.h"
#include "core/logsafe.h"
#include "core/oauth_bridge.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "core/storage/dashcam.pb.h"
#include "core/storage/footage.h"
#include "core/update/updater.h"
#include "kit/kit.h"
#include "kit/log.h"
#include "platform/browser.h"
#include "platform/https.h"
#include "platform/os.h"
#include "shell/display_lost.h"
#include "shell/main_window.h"
#include "version.h"

namespace shell::startup {
namespace {

namespace fs = std::filesystem;
using core::diag_log::diag;

constexpr std::string_view APPLE_SCHEME = "signinwithapple://";
constexpr std::string_view APP_OPEN = "pelmo://app-open";
constexpr std::string_view ALREADY_RUNNING = "Pelmo Desktop is already running. Quit it, then run the update again.";

std::optional<AppOpenLink> first_app_open_link(const std::vector<std::string>& args, bool with_oid) {
    for (const std::string& arg : args) {
        if (!arg.starts_with(APP_OPEN)) continue;
        std::string normalised = core::oauth_bridge::normalize_percent_encoding(arg);
        if ((normalised.find("oid=") != std::string::npos) == with_oid) return AppOpenLink{arg, std::move(normalised)};
    }
    return std::nullopt;
}

// The link goes as it was given: the running instance normalises it itself, and files it
// in the same slot as this launch's normalised form says. Once normalised, an encoded "&"
// or "#" inside a value has become a separator, and the instance's delivery line, made
// from what it receives, would show the value's tail behind the mask.
void forward_app_open(const AppOpenLink& link) { core::oauth_bridge::forward_callback_url(link.received); }

std::string platform_description() {
    struct utsname u {};
    if (uname(&u) != 0) return platform::os_name();
    return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

std::string runtime_pair() {
#if defined(__clang__)
    return std::string("runtime=clang-") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("runtime=gcc-") + __VERSION__;
#else
    return "runtime=c++";
#endif
}

#ifdef TAVLIN_PACKAGED
constexpr bool FROZEN = true;
#else
constexpr bool FROZEN = false;
#endif

// The error's full description, as the fatal path logs it and standard error shows it:
// where it was raised (the start-up step) and the error itself.
std::string full_description(const std::exception& e, std::string_view step) {
    return "Traceback (most recent call last):\n  start-up step: " + std::string(step) + "\n" +
           base::error_type_name(e) + ": " + e.what() + "\n";
}

void to_stderr(std::string_view text) {
    std::string redacted = core::logsafe::redact_line(text);
    std::fflush(stdout);
    std::fwrite(redacted.data(), 1, redacted.size(), stderr);
    std::fflush(stderr);
}

// Only web addresses go to the browser: a page must not be able to open local files or
// other URL handlers by navigating the window.
void open_refused_navigation(const std::string& url) {
    if (base::starts_with_ascii_ci(url, "https://") || base::starts_with_ascii_ci(url, "http://")) {
        try {
            platform::browser::open_url(url);
        } catch (const std::exception& e) {
            diag("could not open " + base::quoted(url) + " in the browser: " + base::describe_error(e));
        }
    }
}

[[noreturn]] void run_apply_update(const std::string& path) {
    if (!core::single_instance::acquire()) {
        diag("--apply-update refused: " + std::string(ALREADY_RUNNING));
        to_stderr(std::string(ALREADY_RUNNING) + "\n");
        fatal_dialog(ALREADY_RUNNING);
        core::exit_status::end_now(core::exit_status::FAILED);
    }
    try {
        core::update::updater::apply(path);
    } catch (const std::exception& e) {
        diag("--apply-update FAILED: " + base::describe_error(e));
        to_stderr("Update failed: " + std::string(e.what()) + "\n");
        fatal_dialog("Update failed.\n\n" + std::string(e.what()) + "\n\nSee " +
                     core::diag_log::prepared_diag_log_path().string());
        core::exit_status::end_now(core::exit_status::FAILED);
    }
    core::exit_status::end_now(core::exit_status::FAILED);  // apply ends the process itself on success
}

// What the program does at module load elsewhere: the clip schema, the staging folder's
// path and the HTTPS client's trust, before any step logs anything.
void init_process_values() {
    (void)SeiMetadata::descriptor();
    core::storage::footage::init_staging_dir(core::paths::data_dir());
    platform::https::init_tls_trust(resource("cacert.pem"));
    core::event_log::init();
    // The window kit's own standard-error records pass the same redactor as the log.
    kit::set_stderr_redactor(&core::logsafe::redact_line);
}

// Steps inside the guarded block; `step` names the one running for the fatal path.
[[noreturn]] void guarded(const std::optional<AppOpenLink>& reset_password_url, std::string& step) {
    step = "callback relay";
    core::oauth_bridge::start_callback_relay();
    if (platform::os() == platform::Os::MacOS) {
        step = "URL-scheme handler";
        core::oauth_bridge::register_url_scheme_handler();
    }
    if (reset_password_url) {
        step = "reset-link delivery";
        diag("pre-delivering pelmo://app-open (reset-password) callback from this launch: " +
             core::logsafe::redact_url(reset_password_url->received, core::oauth_bridge::NORMALIZE_PASSES));
        core::oauth_bridge::deliver(core::oauth_bridge::Callback::ResetPassword, reset_password_url->normalised,
                                    reset_password_url->received);
    }
    step = "bridge object";
    auto api = std::make_shared<core::api::Api>();

    step = "web interface";
    std::string index_html = resource("ui/dist/index.html");
    std::error_code ec;
    bool exists = fs::exists(index_html, ec);
    diag("ui bundle: " + index_html + " exists=" + (exists ? "True" : "False"));
    MainWindowFactory factory = [api, index_html](bool hidden) {
        auto window = create_main_window(api, index_html, hidden);
        // Here rather than before the start-up's own loop: an update builds this window
        // hidden and runs a loop of its own that never comes back, and the toolkit sets its
        // silent handler when it opens the display, with the first window of either road.
        say_when_the_display_is_lost();
        return window;
    };
    const bool debug = debug_requested();

    if (!reset_password_url) {
        step = "update check";
        std::string version = installed_version();
        if (!version.empty()) {
            core::update::updater::run_if_needed(version, factory, window_icon());
        } else {
            diag("no bundled VERSION file — skipping update check");
        }
    }

    step = "main window";
    factory(false);
    diag("window created; starting event loop");
    step = "event loop";
    kit::current().start(debug, window_icon());
    diag("event loop exited cleanly");
    core::exit_status::end_now(core::exit_status::OK);
}

}  // namespace

std::optional<std::string> pending_apply_update_path(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--apply-update") {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.starts_with(APPLE_SCHEME)) return arg;
    }
    return std::nullopt;
}

std::optional<AppOpenLink> pending_google_callback_url(const std::vector<std::string>& args) {
    return first_app_open_link(args, false);
}

std::optional<AppOpenLink> pending_reset_password_url(const std::vector<std::string>& args) {
    return first_app_open_link(args, true);
}

bool debug_requested() {
    const char* debug_env = std::getenv("TAVLIN_DEBUG");
    return debug_env != nullptr && std::string_view(debug_env) == "1";
}

std::string start_line(const std::vector<std::string>& argv) {
    std::vector<std::string> shown;
    shown.reserve(argv.size());
    for (const std::string& arg : argv) shown.push_back(core::logsafe::redact_url(arg));
    return "start argv=" + base::quoted_list(shown) + " " + runtime_pair() + " platform=" + platform_description() +
           " frozen=" + (FROZEN ? "True" : "False");
}

void run(int argc, char** argv) {
    platform::set_command_line(argc, argv);
    std::vector<std::string> all = platform::command_line();
    std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());

    core::update::updater::restore_interrupted_swap();  // before anything is located beside the executable
    std::string step = "initialisation";
    try {
        init_process_values();
    } catch (const std::exception& e) {
        to_stderr(full_description(e, step));
        core::exit_status::end_now(core::exit_status::FAILED);
    }

    try {
        core::diag_log::scrub_existing_log();
        diag(start_line(all));

        if (auto path = pending_apply_update_path(args)) run_apply_update(*path);

        if (auto url = pending_apple_callback_url(args)) {
            diag("forwarding signinwithapple:// callback to running instance: " + core::logsafe::redact_url(*url));
            core::oauth_bridge::forward_callback_url(*url);
            core::exit_status::end_now(core::exit_status::OK);
        }
        if (auto link = pending_google_callback_url(args)) {
            diag("forwarding pelmo://app-open (Google sign-in) callback to running instance: " +
                 core::logsafe::redact_url(link->received, core::oauth_bridge::NORMALIZE_PASSES));
            forward_app_open(*link);
            core::exit_status::end_now(core::exit_status::OK);
        }
        std::optional<AppOpenLink> reset_password_url = pending_reset_password_url(args);

        step = "single-instance lock";
        if (!core::single_instance::acquire()) {
            diag("another instance is already running — duplicate launch, exiting");
            if (reset_password_url) {
                diag("forwarding pelmo://app-open (reset-password) callback to running instance: " +
                     core::logsafe::redact_url(reset_password_url->received, core::oauth_bridge::NORMALIZE_PASSES));
                forward_app_open(*reset_password_url);
            }
            if (platform::os() == platform::Os::MacOS) {
                core::oauth_bridge::wait_briefly_for_stray_callback_and_forward();
            }
            core::exit_status::end_now(core::exit_status::OK);
        }

        step = "platform steps";
        check_windows_runtime();
        pin_mime_types();
        core::diag_log::route_window_kit_logs();
        kit::set_external_navigation_handler(open_refused_navigation);

        try {
            guarded(reset_password_url, step);
        } catch (const std::exception& e) {
            std::string description = full_description(e, step);
            diag("STARTUP FAILED:\n" + description);
            fatal_dialog("Pelmo Desktop could not start.\n\nPlease send this log file to the Pelmo Desktop team:\n" +
                         core::diag_log::prepared_diag_log_path().string());
            throw;
        }
    } catch (const std::exception& e) {
        to_stderr(full_description(e, step));
        core::exit_status::end_now(core::exit_status::FAILED);
    }
}

}  // namespace shell::startup
