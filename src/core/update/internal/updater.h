#pragma once
// The self-update's private steps and its test seams. Only the updater's own files and its
// tests include this.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "core/update/updater.h"
#include "kit/kit.h"

namespace core::update::updater::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t FETCH_CHUNK = 65536;
inline constexpr std::size_t CHUNK = 1048576;

// The tagged writer of every update line ("[updater] ").
void log(std::string_view msg);

// The decoded manifest key (the seams' when set); empty when the build has none (every
// manifest is refused).
std::string manifest_pubkey();
// True the first time in a run that a check meets the missing key.
bool first_no_key_notice();
// The next check that meets the missing key says so again.
void forget_no_key_notice();

// check() that also says whether "nothing" came from a refused manifest (its signature,
// sequence or size, or a build without a key) rather than from an offer of nothing new.
std::optional<base::Json> check(const std::string& version, bool& refused);

// TAVLIN_UPDATE_URL when set and not empty, else the environment's URL (current_env()
// when `environment` is empty). KeyError for an unknown environment.
std::string base_url(std::string_view environment = {});

std::filesystem::path update_state_path();
// Environment -> highest accepted sequence; empty when the file is missing or not valid.
std::map<std::string, std::int64_t> load_update_state();
// Sorted one-line JSON, mode 0600, through a temp file renamed into place. Throws.
void write_update_state(const std::map<std::string, std::int64_t>& state);
// The replay guard: true when a manifest with `sequence` (the parsed JSON value, null when
// missing) may be used; records a new mark. Throws only when the mark cannot be written.
bool accept_manifest_sequence(const std::string& environment, const base::Json& sequence);

// A bounded GET with `ua` as its one added header: UpdateError for the deadline or the
// byte limit, the HTTPS client's errors (HttpError, TimeoutError, URLError) as they come.
std::string fetch_limited(const std::string& url, const std::string& ua, std::int64_t byte_limit,
                          Clock::time_point deadline, double idle_timeout);

// The body loop of fetch_limited over any reader: `read(max_bytes, timeout_seconds)`
// returns the next bytes (empty at the end) or throws. Asks for at most limit + 1 bytes in
// all, waits at most the smaller of `idle_timeout` and the time left per read, and tests
// the deadline before and after each read.
using ReadBody = std::function<std::string(std::size_t max_bytes, double timeout_seconds)>;
std::string read_limited(const ReadBody& read, std::int64_t byte_limit, Clock::time_point deadline,
                         double idle_timeout);

// Seconds from now to `deadline` (negative once passed).
double seconds_left(Clock::time_point deadline);

// Strict standard base64 (padding required, no characters outside the alphabet).
// ValueError otherwise.
std::string b64decode_strict(std::string_view text);

// The machine field of uname (arm64, x86_64).
std::string machine();

// POSIX shell quoting of one word.
std::string shell_quote(std::string_view text);

// The Linux hand-off once the new build has been exchanged into `root`: wait for this
// process to end, remove the extraction folder (it now holds the old build), start the
// new build. The script runs with the folder's lock on descriptor 3 and closes it for
// the new build.
std::string linux_swap_script(const std::filesystem::path& root, const std::filesystem::path& extraction);

// The file an apply writes into its extraction folder ("pelmo-update-" and six letters or
// digits, beside the installation): what marks the folder as the update's own. It names
// the folder it was written in (its name and inode number), so a copy of the mark in
// another folder, or of the whole folder, does not count.
inline constexpr std::string_view UPDATE_FOLDER_MARK = ".pelmo-update-folder";

// Writes the mark into the folder open at `folder_fd`, whose name is `name`. Throws OSError.
void write_update_folder_mark(int folder_fd, std::string_view name);
// Whether the folder open at `folder_fd`, named `name`, is an update's extraction folder:
// the name's shape and a mark (a regular file) that names this very folder. An empty mark,
// as earlier builds wrote, counts only in a folder that holds nothing else but a folder
// "Tavlin".
bool holds_its_own_mark(int folder_fd, std::string_view name);
// The same for a path, not followed where it is a link.
bool is_update_folder(const std::filesystem::path& folder);

// Removes an extraction folder or what an earlier update left, never through a link and
// only on the folder's own mount: a mount point inside stays with the folders above it.
// The walk holds a bounded number of descriptors however deep the folder, and an update's
// mark goes last. What stays is said in one log line. True when the folder is gone.
bool remove_folder(const std::filesystem::path& folder);

// At a start that holds the single-instance lock (Linux): removes from the installation
// root's folder every extraction folder (see holds_its_own_mark) whose lock no running
// update holds, and "<root>.pelmo-old" when the root beside it is whole, as remove_folder
// does. Logs each removal, and one line for each leftover that stays; never throws. A
// folder of an extraction folder's name whose mark names it but another inode (it moved to
// another disk, or its disk numbers inodes afresh at each mount) stays, and is said with its
// size, so that the user can remove it.
void remove_update_leftovers();
// remove_update_leftovers on a thread of its own that yields to all other work, so that no
// leftover, however large or deep, holds the window back; what the process's end cuts
// short, a later start finishes. Does nothing while an earlier sweep still runs.
void start_leftover_sweep();
// Until the sweep started last has ended (tests).
void wait_for_leftover_sweep();

// The PowerShell command that prints a file's Authenticode signature as one JSON object.
std::string win_signature_command(const std::filesystem::path& path);
// Whether a signature record is valid and carries the configured publisher identity.
bool sig_is_helvo(const std::optional<base::Json>& sig, std::string_view publisher_eku);

// Last-applied record (last_update.json).
std::filesystem::path last_applied_path();
base::Json last_applied();
void record_applied(const base::Json& update, const std::string& running_version);
void forget_applied();

// The progress window's page and its update.
extern const std::string_view PROGRESS_HTML;
void report(kit::Window& window, std::int64_t done, std::int64_t total);

// ---- Links to the system --------------------------------------------------------------

// How the macOS and Windows steps start child processes, and how the swap script is
// started. The real runner starts them here; tests script their answers.
struct ProcessRunner {
    // Runs a program and waits (tar, hdiutil, codesign, powershell).
    std::function<base::process::RunResult(const std::vector<std::string>& argv,
                                           const base::process::RunOptions& options)>
        run;
    // Starts `argv` in a new session with only descriptors 0-2, and `keep_fd` as
    // descriptor 3 when it is not -1 (a lock the child holds on), without waiting.
    std::function<void(const std::vector<std::string>& argv, int keep_fd)> spawn_detached;
};
ProcessRunner real_process_runner();
ProcessRunner process_runner();  // the seams' runner when one is set, else the real one

// What a replaced process exit throws after it ran, and the update worker lets end its
// thread quietly.
struct ProcessExit {
    int status;
};
// Ends the process (normally _exit), or runs the seams' exit and throws ProcessExit.
[[noreturn]] void end_process(int status);

// The running executable (normally /proc/self/exe), the machine name (uname), the folder
// access test and the Windows publisher identity (the build setting), as the seams say.
std::filesystem::path executable();
bool writable(const std::filesystem::path& folder);
std::string publisher_eku();

}  // namespace core::update::updater::detail

namespace core::update {

// The self-update's links to the running system, in one place: each member left empty is
// the real one, and a test sets those it needs so that the macOS and Windows steps, the
// destructive swaps and the signed channel run against stand-ins.
struct Seams {
    // How child processes start.
    std::optional<updater::detail::ProcessRunner> process_runner;
    // What ends the process. A stand-in records the status; end_process then throws
    // ProcessExit.
    std::function<void(int)> exit;
    // The running executable, which places the installation.
    std::optional<std::filesystem::path> executable;
    // The machine field of uname (arm64, x86_64).
    std::optional<std::string> machine;
    // Whether a folder is writable.
    std::function<bool(const std::filesystem::path&)> writable;
    // The Windows publisher identity installers must carry.
    std::optional<std::string> publisher_eku;
    // The manifest key (32 raw bytes); tests sign with a key of their own.
    std::optional<std::string> manifest_key;
};

// A copy of the seams in force.
Seams seams();
// Replaces them all (Seams{}: the real system throughout). The next missing-key notice
// writes its line again.
void set_seams(Seams seams);
// Changes some of them in place.
void change_seams(const std::function<void(Seams&)>& edit);

}  // namespace core::update
