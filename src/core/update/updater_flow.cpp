// The launch-time update decision and, when an update starts, its progress window and
// worker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/numbers.h"
#include "core/exit_status.h"
#include "core/paths.h"
#include "core/update/internal/updater.h"

namespace core::update::updater {

namespace fs = std::filesystem;
using base::Json;

namespace detail {

// Defines setProgress(p), which report() calls through evaluate_js; the bar starts at zero width
// and reads "starting" until the first call.
const std::string_view PROGRESS_HTML = R"HTML(
<!doctype html>
<meta charset="utf-8">
<style>
  html, body {
    margin: 0;
    height: 100%;
    background: #1a1a1a;
    color: #eee;
    font: 14px -apple-system, "Segoe UI", system-ui, sans-serif;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    gap: 14px;
  }
  #bar { width: 280px; height: 6px; background: #333; border-radius: 3px; overflow: hidden; }
  #fill { height: 100%; width: 0; background: #4ade80; transition: width 0.2s; }
  #pct { opacity: 0.6; }
</style>
<div>Updating Pelmo Desktop…</div>
<div id="bar"><div id="fill"></div></div>
<div id="pct">starting</div>
<script>
  function setProgress(p) {
    document.getElementById("fill").style.width = p + "%";
    document.getElementById("pct").textContent = p + "%";
  }
</script>
)HTML";

fs::path last_applied_path() { return core::paths::data_dir() / "last_update.json"; }

// Any failure, whether a missing file, a read error, text that is not JSON or JSON that is not an
// object, gives an empty object, so callers' lookups simply miss.
Json last_applied() {
    try {
        auto text = base::files::try_read_all(last_applied_path());
        if (!text) return Json::object();
        Json value = base::json::parse(*text);
        return value.is_object() ? value : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Keeps the offered sha256 and version (null when absent) with the version that was running. It is
// written after a verified download and before apply, so the next start can tell whether that
// artifact was already tried from this build.
void record_applied(const Json& update, const std::string& running_version) {
    try {
        const fs::path path = last_applied_path();
        std::error_code ec;
        fs::create_directory(path.parent_path(), ec);
        Json record = Json::object();
        auto take = [&](const char* key) { return update.contains(key) ? update[key] : Json(nullptr); };
        record["sha256"] = take("sha256");
        record["version"] = take("version");
        record["from"] = running_version;
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A file that cannot be opened leaves no record, just like any error caught below.
        if (!fd) return;
        base::files::write_all(fd.get(), base::json::dump(record));
    } catch (...) {
        // A lost record only weakens the re-apply guard; the update goes on.
    }
}

// The error_code overload makes a missing file no error; the try also covers a throw while finding
// the data folder.
void forget_applied() {
    std::error_code ec;
    try {
        fs::remove(last_applied_path(), ec);
    } catch (...) {
    }
}

void report(kit::Window& window, std::int64_t done, std::int64_t total) {
    // Integer division truncates: 512 of 2048 gives 25, 2047 of 2048 gives 99. A total of 0 shows
    // 0 instead of dividing by zero.
    const std::int64_t percent = total != 0 ? done * 100 / total : 0;
    try {
        window.evaluate_js("setProgress(" + base::numbers::integer(percent) + ")");
    } catch (...) {
        // A page that cannot run script must never stop the download.
    }
}

}  // namespace detail

// Gives no reason when the installation's parent folder is writable. install_root's own refusals,
// such as no .app bundle or a root of "/", pass through as their message. A root under /Volumes/
// is read as a mounted disk image.
std::optional<std::string> cannot_update_reason() {
    fs::path root;
    try {
        root = install_root();
    } catch (const UpdateError& e) {
        return std::string(e.what());
    }
    const fs::path parent = root.parent_path();
    if (detail::writable(parent)) return std::nullopt;
    if (root.string().rfind("/Volumes/", 0) == 0)
        return "running from the disk image at " + parent.string() +
               " \u2014 drag Pelmo Desktop into Applications to enable updates";
    return parent.string() + " is not writable";
}

namespace {

// A numeric or other scalar version still yields text for the log lines.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : base::numbers::json_scalar_text(v); }

// The first n characters (not bytes) of a text.
std::string first_chars(const std::string& s, std::size_t n) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped after each lead byte.
    // For "a", then the two bytes of "é", then "b" with n=2, i stops at 3, giving "aé".
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

}  // namespace

// Runs in a fixed order: drop a record whose update took effect, return when self-update is
// impossible, sweep leftovers, ask for an update, refuse a repeat of an artifact that already
// failed to change the version, and only then open the progress window and start the worker; each
// early return lets the caller launch normally.
void run_if_needed(const std::string& version, const WindowFactory& on_abort, const std::optional<std::string>& icon) {
    using detail::log;
    {
        const Json record = detail::last_applied();
        auto it = record.find("version");
        // The running build is the recorded target, so that update took effect; the record goes
        // and the guard below cannot fire for it.
        if (it != record.end() && it->is_string() && it->get<std::string>() == version) detail::forget_applied();
    }
    if (auto reason = cannot_update_reason(); reason && !reason->empty()) {
        log("self-update unavailable (" + *reason + ") \u2014 launching normally");
        return;
    }
    // The start-up holds the single-instance lock here, so no apply of another instance is
    // at work; a swap script still at work holds its folder's own lock.
    detail::start_leftover_sweep();
    std::optional<Json> update;
    bool refused = false;
    try {
        // An empty result means the build is current or the manifest was refused, and refused
        // tells which.
        update = detail::check(version, refused);
    } catch (const std::exception& e) {
        log("update check failed, launching installed version: " + base::describe_error(e));
        return;
    }
    if (!update) {
        log(refused ? "update manifest refused, launching installed version" : "v" + version + " is current");
        return;
    }
    const Json& sha = (*update)["sha256"];
    const std::string offered = text_of((*update)["version"]);
    {
        const Json record = detail::last_applied();
        auto rec_sha = record.find("sha256");
        auto rec_from = record.find("from");
        // Fires only for the same non-empty sha recorded from this same running version. For
        // example, running 1.2 with a record {sha X, from 1.2} and a manifest offering 1.3 with
        // sha X is refused, since applying it again would restart into 1.2 once more.
        if (sha.is_string() && !sha.get<std::string>().empty() && rec_sha != record.end() && *rec_sha == sha &&
            rec_from != record.end() && rec_from->is_string() && rec_from->get<std::string>() == version) {
            log("REFUSING to re-apply " + first_chars(sha.get<std::string>(), 12) +
                "\u2026 \u2014 already applied, yet this build is still v" + version + " while the manifest claims v" +
                offered +
                ". The published artifact does not contain the version the manifest advertises; re-publish it. "
                "Launching normally.");
            return;
        }
    }
    log("update available: v" + version + " -> v" + offered);

    kit::Kit& kit = kit::current();
    kit::WindowOptions options;
    options.title = "Updating Pelmo Desktop";
    options.html = std::string(detail::PROGRESS_HTML);
    options.width = 420;
    options.height = 180;
    options.frameless = true;
    options.background_color = "#1a1a1a";
    std::shared_ptr<kit::Window> progress = kit.create_window(options);
    // On failure the worker shows this main window.
    std::shared_ptr<kit::Window> main_window = on_abort(true);

    const Json info = *update;
    auto worker = [info, version, progress, main_window] {
        try {
            // The callback reports each received chunk to the progress page. The record is written
            // only after download has checked the size and hash, and apply ends the process on
            // success.
            const fs::path artifact = download(info["url"].get<std::string>(), info["sha256"], info["size"],
                                               [&](std::int64_t done, std::int64_t total) {
                                                   detail::report(*progress, done, total);
                                               });
            detail::record_applied(info, version);
            apply(artifact);
        } catch (const detail::ProcessExit&) {
            return;  // only a test's stand-in for the process exit throws this
        } catch (const std::exception& e) {
            log("update FAILED, launching installed version: " + base::describe_error(e));
            // The record goes so the next start's guard does not block a retry. Each window step
            // has its own try, so a failure in showing still lets the progress window be
            // destroyed.
            detail::forget_applied();
            try {
                if (main_window) main_window->show();
            } catch (const std::exception&) {
            }
            try {
                progress->destroy();
            } catch (const std::exception&) {
            }
        }
    };
    kit.start(false, icon, worker);
    // Once the kit's run returns, this start ends here rather than going back to the caller's
    // normal launch.
    detail::end_process(exit_status::OK);
}

}  // namespace core::update::updater
