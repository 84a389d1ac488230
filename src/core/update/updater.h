#pragma once
// Self-update: the signed update channel, the artifact download, the local apply with its
// replace-and-relaunch step, and the launch-time flow with its progress window.
//
// Two halves are kept apart. The channel half (check, download) decides how an artifact is
// obtained and proves it comes from the publisher: the manifest's exact bytes must carry a
// valid Ed25519 signature by the key fixed at build time, a replay guard refuses older
// manifests, and the artifact must have the signed size and SHA-256. The local half
// (apply) only applies a file already on disk, so `--apply-update <file>` works offline.
//
// Example (the start-up sequence):
//   core::update::updater::run_if_needed(version, create_main_window, icon);  // may never return
//   ...
//   core::update::updater::apply(path_from_command_line);                     // never returns
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "kit/kit.h"

namespace core::update::updater {

inline constexpr std::string_view MANIFEST_NAME = "tavlin-manifest.json";
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::int64_t MAX_SIGNATURE_BYTES = 1024;
// Inclusive: 2^31 itself is a valid artifact size.
inline constexpr std::int64_t MAX_ARTIFACT_BYTES = 2147483648;
// One total budget for the manifest and signature fetches together, and the idle time-out
// of each of their network operations: the check delays the main window.
inline constexpr double CHECK_TIMEOUT = 2.0;
inline constexpr double DOWNLOAD_TIMEOUT = 14400.0;
inline constexpr double DOWNLOAD_IDLE_TIMEOUT = 60.0;

// Anything that should abort an update and leave the install untouched.
class UpdateError : public base::Error {
public:
    explicit UpdateError(const std::string& message) : base::Error("UpdateError", message) {}
};

// The channel's base URL for "dev", "stage" or "prod" (build settings); nothing otherwise.
std::optional<std::string> update_base_url(std::string_view environment);

// "mac", "win" or "linux", from the operating system's name.
std::string platform_key();
// This machine's entry in the manifest: "mac-" + architecture, "win64" or "linux".
std::string manifest_key();

// Asks the channel of this build's environment whether another build is published for
// this platform. Returns the update record {"version", "url", "sha256", "size"} (in that
// order; values as the signed manifest has them), or nothing when there is no offer or it
// was refused (refusals are logged). Throws when the check cannot complete: network and
// HTTP errors of the manifest fetch, UpdateError for its deadline or byte limit, a manifest
// that is not UTF-8 JSON or is malformed, a state file that cannot be written, ValueError
// from the build environment. Main thread, before any window.
std::optional<base::Json> check(const std::string& version);

// Called after each chunk is written with (bytes so far, signed size).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Streams the artifact at `url` into the "updates" folder of the per-user folder and
// returns its path once it has exactly `size` bytes and the SHA-256 `sha256` (hex, any
// case). `sha256` and `size` are the update record's values as they stand (a size that is
// not an integer from 1 to MAX_ARTIFACT_BYTES is refused before any connection). Throws
// UpdateError for every rule it enforces and lets network and file errors pass; the
// partial file is removed first whatever the error. Blocks its thread.
std::filesystem::path download(const std::string& url, const base::Json& sha256, const base::Json& size,
                               const ProgressFn& on_progress = {});

// Raises UpdateError unless `artifact` is an existing regular file whose name ends with
// this platform's suffix (.dmg, .exe, .tar.gz).
void validate_artifact(const std::filesystem::path& artifact);
// The .app bundle that encloses the running executable, or nothing.
std::optional<std::filesystem::path> mac_app_bundle();
// What an update replaces: the enclosing .app on macOS (UpdateError outside one), else the
// folder of the running executable as the system reports it (never argument 0). A root of
// "/" or with an empty name is refused with UpdateError.
std::filesystem::path install_root();
// The /bin/sh text that swaps the installation (macOS): six lines, no final line feed.
// Linux exchanges the two folders itself before the hand-off instead.
std::string swap_script(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                        const std::string& relaunch, const std::string& extra_cleanup = "",
                        const std::string& install_cmd = "mv");
// Applies a local update file: replaces the installation, starts the new build and ends
// the process with status 0. Throws (UpdateError, or the file or child-process error
// underneath) when it cannot; the installation is then untouched.
[[noreturn]] void apply(const std::filesystem::path& artifact);

// At start, before anything is located beside the executable: when this build runs from
// a folder that an interrupted swap left while the installation root is missing
// ("<root>.pelmo-old" beside it, or the staged "<root name>" in an update's extraction
// folder beside it; Linux), that folder is moved back to the root's path. Never throws.
void restore_interrupted_swap();

// Why this installation cannot replace itself, or nothing when it can.
std::optional<std::string> cannot_update_reason();

// Creates the main window; `hidden` keeps it invisible until shown.
using WindowFactory = std::function<std::shared_ptr<kit::Window>(bool hidden)>;

// The launch-time update decision, on the main thread before the main window exists.
// Returns when no update starts (each reason logged). When one starts it never returns:
// it opens the progress window, builds the main window hidden through `on_abort(true)`,
// runs the kit's GUI loop with the download-and-apply worker, and ends the process with
// status 0 when that loop ends. Errors of the kit or of `on_abort` reach the caller.
void run_if_needed(const std::string& version, const WindowFactory& on_abort,
                   const std::optional<std::string>& icon = std::nullopt);

}  // namespace core::update::updater
