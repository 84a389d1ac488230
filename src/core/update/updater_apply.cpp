// The local apply: a file already on disk replaces the installation, the new build starts,
// this process ends. Nothing here takes a value from the update channel.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/text.h"
#include "core/exit_status.h"
#include "core/update/internal/updater.h"

namespace core::update::updater {

namespace fs = std::filesystem;
using base::Json;

namespace {

struct PlatformArtifact {
    std::string suffix;
    std::string label;
};

PlatformArtifact artifact_kind(const std::string& key) {
    if (key == "mac") return {".dmg", "macOS"};
    if (key == "win") return {".exe", "Windows"};
    return {".tar.gz", "Linux"};
}

class CalledProcessError : public base::Error {
public:
    explicit CalledProcessError(const std::string& message) : base::Error("CalledProcessError", message) {}
};

base::process::RunResult run_checked(const std::vector<std::string>& argv, bool capture) {
    base::process::RunOptions options;
    options.capture_output = capture;
    auto result = detail::process_runner().run(argv, options);
    if (result.exit_code != 0)
        throw CalledProcessError("Command " + base::quoted_list(argv) + " returned non-zero exit status " +
                                 base::numbers::integer(std::int64_t{result.exit_code}) + ".");
    return result;
}

fs::path make_private_temp_dir(const fs::path& parent) {
    std::string templ = (parent / "pelmo-update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) base::OSError::raise_errno(errno, (parent / "pelmo-update-XXXXXX").string());
    return templ;
}

void spawn_detached(const std::string& script, int keep_fd = -1) {
    detail::log("handing off to swap script:\n" + script);
    detail::process_runner().spawn_detached({"/bin/sh", "-c", script}, keep_fd);
}

bool is_signed(const fs::path& app) {
    base::process::RunOptions options;
    options.capture_output = true;
    return detail::process_runner().run({"codesign", "--verify", "--deep", "--strict", app.string()}, options)
               .exit_code == 0;
}

void detach(const fs::path& mount) {
    base::process::RunOptions options;
    options.capture_output = true;
    detail::process_runner().run({"hdiutil", "detach", mount.string()}, options);
}

void apply_mac(const fs::path& artifact) {
    const fs::path bundle = install_root();
    const fs::path parent = bundle.parent_path();
    if (!detail::writable(parent))
        throw UpdateError(parent.string() +
                          " is not writable \u2014 install Pelmo Desktop somewhere writable (drag it into "
                          "Applications) and run this again.");
    const fs::path mount = make_private_temp_dir(fs::temp_directory_path());
    run_checked({"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount.string(), artifact.string()},
                true);
    std::optional<fs::path> new_app;
    for (const auto& entry : fs::directory_iterator(mount)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            new_app = entry.path();
            break;  // the first the listing gives, unsorted
        }
    }
    const std::string artifact_name = artifact.filename().string();
    if (!new_app) {
        detach(mount);
        throw UpdateError("No .app found inside " + artifact_name);
    }
    if (is_signed(bundle) && !is_signed(*new_app)) {
        detach(mount);
        throw UpdateError(artifact_name +
                          " failed signature verification, but the installed app is signed. Refusing to apply.");
    }
    spawn_detached(swap_script(bundle, *new_app, "open " + detail::shell_quote(bundle.string()),
                               "hdiutil detach " + detail::shell_quote(mount.string()) + " || true", "ditto"));
}

std::optional<Json> win_signature(const fs::path& path) {
    try {
        base::process::RunOptions options;
        options.capture_output = true;
        options.timeout_seconds = 30.0;
        auto result = detail::process_runner().run({"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                      "Bypass", "-Command", detail::win_signature_command(path)},
                                                     options);
        if (result.timed_out || result.exit_code != 0) return std::nullopt;
        return base::json::parse(result.out);
    } catch (const std::exception&) {
        return std::nullopt;  // no PowerShell, a time-out, output that is not JSON
    }
}

bool is_helvo_signed_win(const fs::path& path) {
    const std::string eku = detail::publisher_eku();
    if (eku.empty()) return false;
    return detail::sig_is_helvo(win_signature(path), eku);
}

void apply_win(const fs::path& artifact) {
    const std::string eku = detail::publisher_eku();
    if (!eku.empty()) {
        const auto installed = win_signature(detail::executable());
        // An unreadable answer counts as a signed installation: only a positive "not
        // ours" lets an installation take an installer that is not ours.
        if (!installed || detail::sig_is_helvo(installed, eku)) {
            if (!is_helvo_signed_win(artifact))
                throw UpdateError(artifact.filename().string() +
                                  " is not signed by Helvo, and the installed app is Helvo-signed or its signature "
                                  "could not be read. Refusing to apply.");
        }
    }
    // The installer upgrades in place and starts the application when done; it runs
    // detached with no handles of ours, so nothing of this process holds its files.
    detail::process_runner().spawn_detached({artifact.string(), "/SILENT", "/NORESTART"}, -1);
}

// Swaps two folders of one file system in one step: each path names one of the two at
// every instant, also across a kill or a power cut. 0, or the errno. The kernel's own
// answer: the C library's wrapper turns a missing call (ENOSYS) into EINVAL.
int exchange_errno(const fs::path& a, const fs::path& b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
    return errno;
}

void exchange(const fs::path& a, const fs::path& b) {
    if (const int err = exchange_errno(a, b)) base::OSError::raise_errno(err, a.string());
}

// Puts the new build at the root. An overlay whose lower layer holds the root answers
// EXDEV, a file system without the exchange EINVAL, a kernel or sandbox without the call
// ENOSYS: each is said as what it means for the user, as nothing else here would.
void exchange_into_root(const fs::path& staged, const fs::path& root) {
    const int err = exchange_errno(staged, root);
    if (err == 0) return;
    if (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
        throw UpdateError(root.string() + " cannot be replaced: its file system cannot swap two folders in one step (" +
                          std::strerror(err) + "). The installation is unchanged.");
    base::OSError::raise_errno(err, staged.string());
}

// An update's extraction folder, locked from its creation until the apply fails or, after
// the hand-off, until the swap script that inherits the lock has removed the folder: a
// start clears only folders whose lock nobody holds.
struct Extraction {
    fs::path path;
    base::UniqueFd lock;
};

Extraction make_extraction_folder(const fs::path& parent) {
    Extraction e{make_private_temp_dir(parent), {}};
    e.lock.reset(::open(e.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = e.lock ? 0 : errno;
    // The start's sweep may hold the new folder's lock for the moment it takes to find no
    // mark in it: a short wait, never one without end.
    for (int tries = 0; err == 0 && ::flock(e.lock.get(), LOCK_EX | LOCK_NB) != 0; ++tries) {
        if (errno != EWOULDBLOCK || tries == 200) err = errno;
        else ::usleep(10000);
    }
    if (err == 0) {
        try {
            detail::write_update_folder_mark(e.lock.get(), e.path.filename().string());
        } catch (...) {
            detail::remove_folder(e.path);
            throw;
        }
        return e;
    }
    detail::remove_folder(e.path);
    base::OSError::raise_errno(err, e.path.string());
}

void hand_off_linux(const fs::path& artifact, const fs::path& root, const Extraction& extraction) {
    run_checked({"tar", "-xzf", artifact.string(), "-C", extraction.path.string()}, false);
    const std::string root_name = root.filename().string();
    const std::string artifact_name = artifact.filename().string();
    const fs::path expected = extraction.path / root_name;
    // Not followed: a link in its place would make the installation root a link out of
    // the installation.
    std::error_code ec;
    if (fs::symlink_status(expected, ec).type() != fs::file_type::directory)
        throw UpdateError(artifact_name + " does not contain a " + root_name + "/ directory");
    // The relaunch runs this file; without it the swap would leave an installation that
    // does not start.
    const fs::path exe = expected / "Tavlin";
    if (fs::symlink_status(exe, ec).type() != fs::file_type::regular || ::access(exe.c_str(), X_OK) != 0)
        throw UpdateError(artifact_name + " does not contain an executable " + root_name + "/Tavlin");
    // The root holds the old or the new build at every instant: the two are exchanged
    // here in one step, while the old build still runs (its open files stay valid), and
    // the script only waits for this process to end, removes the old build (now in the
    // extraction folder) and starts the new one.
    exchange_into_root(expected, root);
    try {
        spawn_detached(detail::linux_swap_script(root, extraction.path), extraction.lock.get());
    } catch (...) {
        try {
            exchange(expected, root);  // nothing was handed off: the old build goes back
        } catch (const std::exception& e) {
            detail::log("could not put the old installation back: " + base::describe_error(e));
        }
        throw;
    }
}

void apply_linux(const fs::path& artifact) {
    const fs::path root = install_root();
    const Extraction extraction = make_extraction_folder(root.parent_path());
    try {
        hand_off_linux(artifact, root, extraction);
    } catch (...) {
        // Whatever was unpacked goes: the same offer comes back at the next start, and each
        // attempt would otherwise leave a whole build beside the installation.
        detail::remove_folder(extraction.path);
        throw;
    }
}

}  // namespace

namespace detail {

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    bool safe = true;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!ok) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string linux_swap_script(const fs::path& root, const fs::path& extraction) {
    // Descriptor 3 holds the extraction folder's lock until the folder is gone; the new
    // build gets only 0-2. The removal does not enter another file system mounted inside.
    return "set -e\n"
           "sleep 1\n"
           "rm -rf --one-file-system " + shell_quote(extraction.string()) + "\n"
           "exec " + shell_quote((root / "Tavlin").string()) + " 3<&-";
}

std::string win_signature_command(const fs::path& path) {
    std::string literal;
    for (char c : path.string()) {
        literal += c;
        if (c == '\'') literal += '\'';
    }
    return "$s = Get-AuthenticodeSignature -LiteralPath '" + literal +
           "'; [pscustomobject]@{ Status = $s.Status.ToString(); Subject = $s.SignerCertificate.Subject; Ekus = "
           "@($s.SignerCertificate.EnhancedKeyUsageList | ForEach-Object ObjectId) } | ConvertTo-Json -Compress";
}

bool sig_is_helvo(const std::optional<Json>& sig, std::string_view publisher_eku) {
    if (publisher_eku.empty() || !sig || sig->is_null() || !sig->is_object() || sig->empty()) return false;
    auto status = sig->find("Status");
    if (status == sig->end() || !status->is_string() || status->get<std::string>() != "Valid") return false;
    auto ekus = sig->find("Ekus");
    if (ekus == sig->end() || ekus->is_null()) return false;
    if (ekus->is_string()) return ekus->get<std::string>() == publisher_eku;
    if (!ekus->is_array()) return false;
    for (const auto& e : *ekus)
        if (e.is_string() && e.get<std::string>() == publisher_eku) return true;
    return false;
}

}  // namespace detail

void validate_artifact(const fs::path& artifact) {
    std::error_code ec;
    if (!fs::is_regular_file(artifact, ec)) throw UpdateError("Update file not found: " + artifact.string());
    const auto kind = artifact_kind(platform_key());
    const std::string name = artifact.filename().string();
    if (name.size() < kind.suffix.size() || name.compare(name.size() - kind.suffix.size(), kind.suffix.size(), kind.suffix) != 0)
        throw UpdateError(name + " is not a " + kind.label + " update (expected a " + kind.suffix + " file)");
}

std::optional<fs::path> mac_app_bundle() {
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(fs::absolute(detail::executable()), ec);
    if (ec) exe = detail::executable();
    for (fs::path p = exe.parent_path(); !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

fs::path install_root() {
    fs::path root;
    if (platform_key() == "mac") {
        auto bundle = mac_app_bundle();
        if (!bundle)
            throw UpdateError(
                "Not running from a .app bundle \u2014 a source run cannot self-update. Build and install a packaged "
                "app first.");
        root = *bundle;
    } else {
        std::error_code ec;
        fs::path exe = fs::weakly_canonical(fs::absolute(detail::executable()), ec);
        if (ec) exe = detail::executable();
        root = exe.parent_path();
    }
    // The swap removes the root wholesale: a root of "/" (or one without a name) would
    // make that the whole system, so it is refused.
    if (root.empty() || root == root.root_path() || root.filename().empty())
        throw UpdateError("Refusing to replace " + root.string() + ": not an installation folder");
    return root;
}

std::string swap_script(const fs::path& old_path, const fs::path& new_path, const std::string& relaunch,
                        const std::string& extra_cleanup, const std::string& install_cmd) {
    using detail::shell_quote;
    const std::string old_q = shell_quote(old_path.string());
    const std::string aside_q = shell_quote(old_path.string() + ".pelmo-old");
    const std::string new_q = shell_quote(new_path.string());
    // The old installation moves aside first and is removed only once the new one is in
    // place; a failed install puts it back, so the user is never left without one.
    return "set -e\n"
           "sleep 1\n"
           "rm -rf " + aside_q + "; mv " + old_q + " " + aside_q + "\n" +
           install_cmd + " " + new_q + " " + old_q + " || { rm -rf " + old_q + "; mv " + aside_q + " " + old_q +
           "; exit 1; }; rm -rf " + aside_q + " || true\n" +
           extra_cleanup + "\n" + relaunch;
}

void restore_interrupted_swap() {
    try {
        if (platform_key() != "linux") return;
        std::error_code ec;
        fs::path here = fs::weakly_canonical(fs::absolute(detail::executable()), ec);
        if (ec) return;
        here = here.parent_path();
        const std::string name = here.filename().string();
        const std::string aside_suffix = ".pelmo-old";
        fs::path root;
        if (name.size() > aside_suffix.size() &&
            name.compare(name.size() - aside_suffix.size(), aside_suffix.size(), aside_suffix) == 0)
            root = here.parent_path() / name.substr(0, name.size() - aside_suffix.size());
        else if (detail::is_update_folder(here.parent_path()))
            root = here.parent_path().parent_path() / name;
        else
            return;
        // Only where nothing stands at the root, not even an empty folder: the one call
        // both tests that and moves, so nothing can appear in between.
        if (::renameat2(AT_FDCWD, here.c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            if (err == EEXIST) return;
            detail::log("could not put the installation back at " + root.string() + " from " + here.string() +
                          ": " + std::strerror(err));
            return;
        }
        detail::log("installation was missing after an interrupted update; put back " + root.string() + " from " +
                      here.string());
    } catch (const std::exception&) {
        // A start that cannot tell goes on as it is.
    }
}

void apply(const fs::path& artifact) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(artifact), ec);
    if (ec) resolved = fs::absolute(artifact);
    validate_artifact(resolved);
    detail::log("applying update from " + resolved.string());
    const std::string key = platform_key();
    if (key == "win")
        apply_win(resolved);
    else if (key == "mac")
        apply_mac(resolved);
    else
        apply_linux(resolved);
    detail::end_process(exit_status::OK);
}

}  // namespace core::update::updater
