// The update channel: the signed manifest, its replay guard and the shared pieces of the
// self-update (log writer, settings, platform names).
#include "core/update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/numbers.h"
#include "core/diag_log.h"
#include "core/env.h"
#include "core/paths.h"
#include "core/update/ed25519_verify.h"
#include "core/update/internal/updater.h"
#include "core/update/update_settings.h"
#include "platform/os.h"

namespace core::update::updater {

namespace fs = std::filesystem;
using base::Json;

namespace detail {

void log(std::string_view msg) { core::diag_log::tagged_log("[updater] ", msg); }

namespace {
// Whether the missing key was already written to the log: once per run is enough.
std::atomic<bool> no_key_said{false};
}  // namespace

// A key from the seams is returned as it stands, without the 32-byte test, so a test key of
// another length reaches verify and every manifest then fails there.
std::string manifest_pubkey() {
    if (auto key = seams().manifest_key) return *key;
    // Decoded once; a key that is not 32 bytes leaves it empty, and an empty key verifies
    // nothing, so a bad setting refuses every manifest rather than accepting any.
    static const std::string key = [] {
        try {
            std::string k = b64decode_strict(settings::MANIFEST_PUBKEY_B64);
            return k.size() == 32 ? k : std::string();
        } catch (const std::exception&) {
            return std::string();
        }
    }();
    return key;
}

void forget_no_key_notice() { no_key_said = false; }

// exchange returns the previous flag in one atomic step, so among concurrent checks only the first
// sees false and logs; after forget_no_key_notice the next caller gets true again.
bool first_no_key_notice() { return !no_key_said.exchange(true); }

// Decodes by shifting each character's six bits into an accumulator and emitting a byte whenever
// eight or more are pending, so every four characters of input give three bytes, less one per '='.
std::string b64decode_strict(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    for (char c : body)
        if (value_of(c) < 0) throw base::ValueError("Only base64 data is allowed");
    // The length test comes after the alphabet test, so text with a foreign character reports that
    // error even when its length is also wrong.
    if (text.size() % 4 != 0) throw base::ValueError("Incorrect padding");
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    // Example "TWE=": pad is 1 and the body has three characters, 18 bits; a byte is emitted after
    // the second and third characters, giving two bytes, and the last two leftover bits are
    // dropped.
    for (char c : body) {
        acc = (acc << 6) | static_cast<std::uint32_t>(value_of(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::string base_url(std::string_view environment) {
    // The override wins even over an explicit `environment` argument; an empty variable counts as
    // unset.
    const char* override_url = std::getenv("TAVLIN_UPDATE_URL");
    if (override_url && *override_url) return override_url;
    const std::string env = environment.empty() ? core::env::current_env() : std::string(environment);
    auto url = update_base_url(env);
    if (!url) throw base::KeyError(env);
    return *url;
}

fs::path update_state_path() { return core::paths::data_dir() / "update_state.json"; }

namespace {

// Only JSON integers from 1 to INT64_MAX pass; the unsigned branch caps the value so that the
// later get<int64_t> cannot wrap.
bool fits_sequence(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= INT64_MAX;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
    return false;  // true/false, floats (3.0, 1e3), text, null
}

}  // namespace

std::map<std::string, std::int64_t> load_update_state() {
    try {
        auto text = base::files::try_read_all(update_state_path());
        if (!text) return {};
        const Json parsed = base::json::parse(*text);
        if (!parsed.is_object()) return {};
        std::map<std::string, std::int64_t> state;
        for (const auto& [key, value] : parsed.items()) {
            // One bad entry discards the whole state: it cannot be trusted piecemeal.
            if (!update_base_url(key) || !fits_sequence(value)) return {};
            // fits_sequence has already bounded the value, so this read cannot overflow.
            state[key] = value.get<std::int64_t>();
        }
        return state;
    } catch (const std::exception&) {
        return {};
    }
}

void write_update_state(const std::map<std::string, std::int64_t>& state) {
    const fs::path path = update_state_path();
    // Directory errors propagate from here, before any temp file exists to clean up.
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    Json object = Json::object();
    for (const auto& [key, value] : state) object[key] = value;
    const std::string text = base::json::dump(object, {.indent = -1, .sort_keys = true});
    try {
        // O_TRUNC empties a temp file left by an earlier failed write rather than appending to it.
        base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) base::OSError::raise_errno(errno, tmp.string());
        base::files::write_all(fd.get(), text);
        // The mode given to open applies only when the file is created and is narrowed by the
        // umask; fchmod sets 0600 on a reused temp file too.
        if (::fchmod(fd.get(), 0600) != 0) base::OSError::raise_errno(errno, tmp.string());
        if (fd.close() != 0) base::OSError::raise_errno(errno, tmp.string());
        // rename replaces the old state file in one step, so a reader sees the old content or the
        // new, never a partial file.
        if (::rename(tmp.c_str(), path.c_str()) != 0) base::OSError::raise_errno(errno, tmp.string());
    } catch (...) {
        ::unlink(tmp.c_str());
        // Any failure removes the temp file and rethrows, leaving the previous state file as it
        // was.
        throw;
    }
}

// Example with prod already at 5: sequence 4 is refused, 5 is accepted without a write, and 6 is
// accepted and recorded as the new mark.
bool accept_manifest_sequence(const std::string& environment, const Json& sequence) {
    if (!fits_sequence(sequence)) {
        log("update manifest has an invalid or missing sequence \u2014 refusing");
        return false;
    }
    const std::int64_t seq = sequence.get<std::int64_t>();
    auto state = load_update_state();
    auto previous = state.find(environment);
    if (previous != state.end() && seq < previous->second) {
        log("update manifest sequence " + base::numbers::integer(seq) + " is older than accepted sequence " +
            base::numbers::integer(previous->second) + " for " + environment + " \u2014 refusing replay");
        return false;
    }
    // Equal sequences skip the write, so re-reading the same manifest never touches the disk.
    if (previous == state.end() || seq > previous->second) {
        state[environment] = seq;
        write_update_state(state);
    }
    return true;
}

}  // namespace detail

std::optional<std::string> update_base_url(std::string_view environment) {
    if (environment == "dev") return std::string(settings::UPDATE_URL_DEV);
    if (environment == "stage") return std::string(settings::UPDATE_URL_STAGE);
    if (environment == "prod") return std::string(settings::UPDATE_URL_PROD);
    return std::nullopt;
}

// Every system that is neither Darwin nor Windows is treated as Linux.
std::string platform_key() {
    const std::string os = platform::os_name();
    if (os == "Darwin") return "mac";
    if (os == "Windows") return "win";
    return "linux";
}

std::string manifest_key() {
    const std::string key = platform_key();
    // The macOS entry depends on the architecture, for example "mac-arm64"; Windows and Linux have
    // one entry each.
    if (key == "mac") return "mac-" + detail::machine();
    if (key == "win") return "win64";
    return "linux";
}

namespace {

// Python-like truthiness of a manifest value: missing, null, false, 0, "", [] and {} offer
// nothing.
bool is_empty_value(const Json& v) {
    // An unsigned integer is read as int64 here, and a float counts as empty only when it equals
    // zero exactly.
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
    return false;
}

const Json& member(const Json& object, const std::string& key) {
    static const Json null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

const Json& required(const Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) throw base::KeyError(key);
    return *it;
}

std::string strip_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Strings keep their text, other scalars use the shared number formatting, and arrays or objects
// become their JSON dump, so any "file" value yields some URL text.
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_primitive()) return base::numbers::json_scalar_text(v);
    return base::json::dump(v);
}

}  // namespace

namespace detail {

// The order matters: both fetches, then the key, then the signature on the raw bytes, then
// parsing, the replay guard and the entry checks; each refusal sets `refused`, while plain
// "nothing new" returns nothing with it false.
std::optional<Json> check(const std::string& version, bool& refused) {
    refused = false;
    // A refused manifest offers nothing, as one with nothing new does; the launch tells
    // the two apart so that its log never calls a refused offer's version current.
    const auto refuse = [&refused] {
        refused = true;
        return std::nullopt;
    };
    using detail::log;
    const std::string environment = core::env::current_env();
    const std::string base = detail::base_url(environment);
    // For example "Tavlin/1.2 (linux; x86_64)".
    const std::string ua = "Tavlin/" + version + " (" + platform_key() + "; " + detail::machine() + ")";
    // One deadline, CHECK_TIMEOUT seconds from now, is shared by the manifest and signature
    // fetches.
    const auto deadline = detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(
                                                       std::chrono::duration<double>(CHECK_TIMEOUT));
    const std::string manifest_url = base + "/" + std::string(MANIFEST_NAME);
    // Errors of the manifest fetch are not caught here and reach the caller, unlike those of the
    // signature fetch below.
    const std::string raw = detail::fetch_limited(manifest_url, ua, MAX_MANIFEST_BYTES, deadline, CHECK_TIMEOUT);

    std::string signature;
    // Any failure to fetch or strictly decode the signature, including a byte-limit or deadline
    // error, becomes a logged refusal rather than an exception.
    try {
        const std::string sig_text =
            detail::fetch_limited(manifest_url + ".sig", ua, MAX_SIGNATURE_BYTES, deadline, CHECK_TIMEOUT);
        signature = detail::b64decode_strict(strip_ascii_space(sig_text));
    } catch (const std::exception& e) {
        log("update manifest signature could not be fetched/decoded (" + base::describe_error(e) +
            ") \u2014 treating as no update");
        return refuse();
    }
    // The exact fetched bytes, before any decoding: a manifest that was not signed by the
    // publisher is never parsed.
    const std::string key = detail::manifest_pubkey();
    // The key is tested only after both fetches, so a build without a key still contacts the
    // channel before refusing.
    if (key.empty()) {
        if (detail::first_no_key_notice())
            log("this build has no update manifest key (TAVLIN_MANIFEST_PUBKEY) \u2014 refusing every update");
        return refuse();
    }
    if (!core::update::ed25519_verify::verify(key, raw, signature)) {
        log("update manifest signature INVALID \u2014 refusing (possible tampered/unsigned manifest)");
        return refuse();
    }

    const Json manifest = base::json::parse(raw);  // rejects a BOM and text that is not UTF-8
    if (!manifest.is_object()) throw base::KeyError("sequence");
    // The sequence is recorded before the platform entry is read, so a manifest with no entry for
    // this machine still raises the mark.
    if (!detail::accept_manifest_sequence(environment, member(manifest, "sequence"))) return refuse();

    const Json& platforms_value = member(manifest, "platforms");
    if (is_empty_value(platforms_value)) return std::nullopt;
    if (!platforms_value.is_object()) throw base::KeyError("platforms");
    const Json& entry = member(platforms_value, manifest_key());
    if (is_empty_value(entry)) return std::nullopt;
    if (!entry.is_object()) throw base::KeyError(manifest_key());

    const Json& size = member(entry, "size");
    // Only integers from 1 to MAX_ARTIFACT_BYTES inclusive pass; floats such as 5.0, strings,
    // negatives and zero are refused.
    const bool size_ok = (size.is_number_unsigned() && size.get<std::uint64_t>() >= 1 &&
                          size.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_ARTIFACT_BYTES)) ||
                         (size.is_number_integer() && !size.is_number_unsigned() && size.get<std::int64_t>() >= 1 &&
                          size.get<std::int64_t>() <= MAX_ARTIFACT_BYTES);
    if (!size_ok) {
        log("update manifest artifact size is invalid or exceeds the safety limit");
        return refuse();
    }
    const Json& offered = member(entry, "version");
    // An offer of the running version is "nothing new", not a refusal; a non-string version never
    // matches and goes on to build a record.
    if (offered.is_string() && offered.get<std::string>() == version) return std::nullopt;

    Json info = Json::object();
    // required throws KeyError for a missing version, file or sha256, so an incomplete entry fails
    // the check instead of yielding a partial record.
    info["version"] = required(entry, "version");
    info["url"] = base + "/" + value_text(required(entry, "file"));
    info["sha256"] = required(entry, "sha256");
    info["size"] = size.get<std::int64_t>();
    return info;
}

}  // namespace detail

// The public form drops the refusal flag; callers see only the record or nothing.
std::optional<Json> check(const std::string& version) {
    bool refused = false;
    return detail::check(version, refused);
}

}  // namespace core::update::updater
