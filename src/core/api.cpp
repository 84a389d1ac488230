#include "core/api.h"

#include <array>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/numbers.h"
#include "core/deletion_pending.h"
#include "core/device.h"
#include "core/event_log.h"
#include "core/history.h"
#include "core/network_log.h"
#include "core/oauth_bridge.h"
#include "core/session_store.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"

namespace core::api {
namespace {

namespace drives = core::storage::drives;
namespace footage = core::storage::footage;
namespace s3_upload = core::storage::s3_upload;

using Args = std::vector<base::Json>;
using Handler = std::function<base::Json(Api&, const Args&)>;

// One row per public method, in class order: the parameter names the page fills
// positionally, how many of them have no default, the defaults of the rest, and the
// forward itself.
struct Method {
    std::string_view name;
    std::vector<std::string_view> params;
    std::size_t required;
    std::vector<base::Json> defaults;
    Handler run;
};

// The allowed roots of a call: the drives present now, worked out afresh every time.
std::vector<std::string> roots() { return drives::external_roots(); }

// An upload may also take staged files, which live in no drive.
std::vector<std::string> upload_roots() {
    std::vector<std::string> r = drives::external_roots();
    r.push_back(footage::STAGING_DIR());
    return r;
}

base::Json roots_json(const std::vector<std::string>& r) {
    base::Json out = base::Json::array();
    for (const std::string& root : r) out.push_back(root);
    return out;
}

const std::vector<Method>& table() {
    static const std::vector<Method> methods = {
        {"get_upload_history", {}, 0, {}, [](Api&, const Args&) { return core::history::load_history(); }},
        {"clear_upload_history", {}, 0, {},
         [](Api&, const Args&) {
             core::history::clear_history();
             return base::Json(nullptr);
         }},
        {"record_upload", {"record"}, 1, {},
         [](Api&, const Args& a) {
             core::history::record_upload(a[0]);
             return base::Json(nullptr);
         }},
        {"record_event", {"event"}, 1, {},
         [](Api&, const Args& a) {
             core::event_log::record(a[0]);
             return base::Json(nullptr);
         }},
        {"get_session", {}, 0, {}, [](Api&, const Args&) { return core::session_store::load_session(); }},
        {"save_session", {"session"}, 1, {},
         [](Api&, const Args& a) {
             core::session_store::save_session(a[0]);
             return base::Json(nullptr);
         }},
        {"clear_session", {}, 0, {},
         [](Api&, const Args&) {
             core::session_store::clear_session();
             return base::Json(nullptr);
         }},
        {"get_deletion_pending", {}, 0, {},
         [](Api&, const Args&) { return core::deletion_pending::get_deletion_pending(); }},
        {"set_deletion_pending", {"username"}, 1, {},
         [](Api&, const Args& a) {
             core::deletion_pending::set_deletion_pending(a[0]);
             return base::Json(nullptr);
         }},
        {"clear_deletion_pending", {}, 0, {},
         [](Api&, const Args&) {
             core::deletion_pending::clear_deletion_pending();
             return base::Json(nullptr);
         }},
        {"get_drives", {}, 0, {}, [](Api&, const Args&) { return drives::get_drives(); }},
        {"list_files", {"path"}, 1, {}, [](Api&, const Args& a) { return drives::list_files(a[0], roots()); }},
        {"list_all_files", {"path"}, 1, {},
         [](Api&, const Args& a) { return drives::list_all_files(a[0], roots()); }},
        {"is_drive_readable", {"path"}, 1, {},
         [](Api&, const Args& a) { return base::Json(drives::is_drive_readable(a[0], roots())); }},
        {"check_tesla_structure", {"path"}, 1, {},
         [](Api&, const Args& a) { return drives::check_tesla_structure(a[0], roots()); }},
        {"scan_footage", {"path"}, 1, {}, [](Api&, const Args& a) { return footage::scan_footage(a[0], roots()); }},
        {"prepare_upload_set", {"minutes", "thresholds"}, 1, {nullptr},
         [](Api&, const Args& a) { return footage::prepare_upload_set(a[0], roots(), nullptr, a[1]); }},
        {"get_network_speed", {}, 0, {}, [](Api&, const Args&) { return core::device::network_speed(); }},
        {"get_device_mac", {}, 0, {}, [](Api&, const Args&) { return base::Json(core::device::device_mac()); }},
        {"get_cpu_core_count", {}, 0, {}, [](Api&, const Args&) { return base::Json(s3_upload::cpu_core_count()); }},
        {"start_upload_batch", {}, 0, {},
         [](Api& api, const Args&) {
             api.cancel_event().clear();
             return base::Json(nullptr);
         }},
        {"cancel_upload", {}, 0, {},
         [](Api& api, const Args&) {
             api.cancel_event().set();
             return base::Json(nullptr);
         }},
        {"upload_file_bytes", {"path", "presigned_url", "cpu_limit"}, 2, {60},
         [](Api& api, const Args& a) {
             return s3_upload::upload_file(a[0], a[1], api.cancel_event(), a[2], roots_json(upload_roots()));
         }},
        {"open_google_signin", {"url", "timeout"}, 1, {180},
         [](Api&, const Args& a) { return core::oauth_bridge::open_google_signin(a[0], a[1]); }},
        {"open_apple_signin", {"url", "timeout"}, 1, {180},
         [](Api&, const Args& a) { return core::oauth_bridge::open_apple_signin(a[0], a[1]); }},
        {"wait_for_reset_password_callback", {"timeout"}, 0, {600},
         [](Api&, const Args& a) { return core::oauth_bridge::wait_for_reset_password_callback(a[0]); }},
        {"log_diag", {"msg"}, 1, {},
         [](Api&, const Args& a) { return core::oauth_bridge::log_diag(a[0]); }},
        {"log_backend_call", {"entry"}, 1, {},
         [](Api&, const Args& a) {
             core::network_log::record(a[0]);
             return base::Json(nullptr);
         }},
        {"get_network_log", {}, 0, {}, [](Api&, const Args&) { return core::network_log::get_log(); }},
        {"clear_network_log", {}, 0, {},
         [](Api&, const Args&) {
             core::network_log::clear();
             return base::Json(nullptr);
         }},
        {"open_network_log_window", {}, 0, {},
         [](Api& api, const Args&) {
             core::network_log::open_window(api.shared_from_this());
             return base::Json(nullptr);
         }},
    };
    return methods;
}

const Method* find(std::string_view name) {
    for (const Method& m : table()) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

std::string quoted_names(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + std::string(names[i]) + "'";
    }
    return out;
}

std::string count_text(std::size_t n) { return base::numbers::integer(static_cast<long long>(n)); }

// The messages the page sees for a wrong argument count, counting the object itself as
// the first positional argument, as the page's authors know them.
[[noreturn]] void arity_error(const Method& m, std::size_t given) {
    std::string head = "Api." + std::string(m.name) + "() ";
    if (given < m.required) {
        std::vector<std::string_view> missing(m.params.begin() + static_cast<std::ptrdiff_t>(given),
                                              m.params.begin() + static_cast<std::ptrdiff_t>(m.required));
        throw base::TypeError(head + "missing " + count_text(missing.size()) + " required positional argument" +
                              (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
    }
    std::size_t most = m.params.size() + 1;
    std::size_t least = m.required + 1;
    std::string takes = least == most ? count_text(most) : "from " + count_text(least) + " to " + count_text(most);
    throw base::TypeError(head + "takes " + takes + " positional argument" + (most == 1 ? "" : "s") + " but " +
                          count_text(given + 1) + (given + 1 == 1 ? " was" : " were") + " given");
}

}  // namespace

std::vector<std::string> Api::methods() const {
    std::vector<std::string> names;
    for (const Method& m : table()) names.emplace_back(m.name);
    return names;
}

base::Json Api::call(std::string_view method, const base::Json& args) {
    const Method* m = method.empty() || method.front() == '_' ? nullptr : find(method);
    if (m == nullptr) throw base::KeyError(std::string(method));
    Args given;
    if (args.is_array()) {
        for (const base::Json& a : args) given.push_back(a);
    } else if (!args.is_null()) {
        throw base::TypeError("arguments must be a list");
    }
    if (given.size() < m->required || given.size() > m->params.size()) arity_error(*m, given.size());
    for (std::size_t i = given.size(); i < m->params.size(); ++i) given.push_back(m->defaults[i - m->required]);
    return m->run(*this, given);
}

}  // namespace core::api
