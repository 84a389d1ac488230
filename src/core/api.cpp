/*
 * Dispatches the page's calls by method name through one table. Each table row holds the parameter
 * names, the count of required ones, the defaults, a forward and a lane. call rejects unknown
 * names and names starting with '_', checks the argument count, fills in the defaults and runs the
 * forward. Forwards reach the program's modules only through a Callees set of hooks, held as a
 * shared snapshot under a mutex. set_callees can swap that set, while each call keeps the snapshot
 * it took. lane tells the bridge how long a method holds its thread. call_to_list gives list
 * answers item by item for methods that have such a form.
 */
#include "core/api.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/numbers.h"
#include "core/deletion_pending.h"
#include "core/device.h"
#include "core/event_log.h"
#include "core/internal/api.h"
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
// The same forward with its answer, a list, handed over item by item; false when the callee
// has no such form.
using ListHandler = std::function<bool(const Args&, kit::Bridge::ListOut&)>;

using Lane = kit::Bridge::Lane;

// One row per public method, in class order: the parameter names the page fills
// positionally, how many of them have no default, the defaults of the rest, the forward
// itself, and its lane: how long the call holds its thread (kit::Bridge::Lane), so that a
// walk of a drive, an upload, a wait and a call that waits for the history's rewrite each
// run beside the quick calls, never among them. This is the one list of lanes; the README's
// list for page authors is held to it by a test (tests/core/lane_list_test.cpp).
struct Method {
    // The name the page calls. methods() reports it and find() matches it exactly.
    std::string_view name;
    std::vector<std::string_view> params;
    // The first `required` entries of params have no default.
    std::size_t required;
    // One default per optional parameter, in order. defaults[i - required] belongs to params[i].
    std::vector<base::Json> defaults;
    Handler run;
    Lane lane = Lane::Quick;
    // Null when the method has no item-by-item form.
    ListHandler run_to_list = nullptr;
};

// A function-local static, so the mutex is built on first use whichever thread comes first.
std::mutex& callees_mutex() {
    static std::mutex& m = *new std::mutex;  // never destroyed: bridge calls may outlive exit
    return m;
}

// Starts with the real callees. It is read or replaced only while callees_mutex is held.
std::shared_ptr<const detail::Callees>& current_callees() {
    static auto& c = *new std::shared_ptr<const detail::Callees>(
        std::make_shared<const detail::Callees>(detail::real_callees()));
    return c;
}

// Returns a copy of the pointer taken under the lock. The caller keeps that snapshot alive for the
// whole call, even if set_callees replaces it meanwhile.
std::shared_ptr<const detail::Callees> callees() {
    std::lock_guard lock(callees_mutex());
    return current_callees();
}

// The allowed roots of a call: the drives present now, worked out afresh every time.
detail::Roots roots(const detail::Callees& c) { return c.external_roots(); }

// An upload may also take staged files, which live in no drive.
base::Json upload_roots(const detail::Callees& c) {
    // The drive roots come first and the staging directory last.
    base::Json out = base::Json::array();
    for (const std::string& root : c.external_roots()) out.push_back(root);
    out.push_back(c.staging_dir());
    return out;
}

// Runs a callee whose result the page does not get: the page's promise resolves with null.
template <typename F>
Handler to_null(F forward) {
    // forward is captured by value, and each run takes a fresh snapshot through callees().
    return [forward](Api& api, const Args& a) {
        forward(*callees(), api, a);
        return base::Json(nullptr);
    };
}

template <typename F>
Handler returning(F forward) {
    // Whatever the forward returns is turned into base::Json.
    return [forward](Api& api, const Args& a) { return base::Json(forward(*callees(), api, a)); };
}

using C = const detail::Callees&;

// The table's order is the order methods() reports. It is built once and never destroyed.
const std::vector<Method>& table() {
    static const std::vector<Method>& methods = *new std::vector<Method>{
        {"get_upload_history", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.load_history(); }),
         Lane::Record},
        {"clear_upload_history", {}, 0, {}, to_null([](C c, Api&, const Args&) { c.clear_history(); }), Lane::Record},
        {"record_upload", {"record"}, 1, {}, to_null([](C c, Api&, const Args& a) { c.record_upload(a[0]); }),
         Lane::Record},
        {"record_event", {"event"}, 1, {}, to_null([](C c, Api&, const Args& a) { c.record_event(a[0]); })},
        {"get_session", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.load_session(); })},
        {"save_session", {"session"}, 1, {}, to_null([](C c, Api&, const Args& a) { c.save_session(a[0]); })},
        {"clear_session", {}, 0, {}, to_null([](C c, Api&, const Args&) { c.clear_session(); })},
        {"get_deletion_pending", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.get_deletion_pending(); })},
        {"set_deletion_pending", {"username"}, 1, {},
         to_null([](C c, Api&, const Args& a) { c.set_deletion_pending(a[0]); })},
        {"clear_deletion_pending", {}, 0, {}, to_null([](C c, Api&, const Args&) { c.clear_deletion_pending(); })},
        {"get_drives", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.get_drives(); })},
        {"list_files", {"path"}, 1, {}, returning([](C c, Api&, const Args& a) { return c.list_files(a[0], roots(c)); }),
         Lane::Walk},
        {"list_all_files", {"path"}, 1, {},
         returning([](C c, Api&, const Args& a) { return c.list_all_files(a[0], roots(c)); }), Lane::Walk,
         [](const Args& a, kit::Bridge::ListOut& out) {
             // A ListHandler gets no Api, so it takes its own snapshot.
             auto c = callees();
             // Replacement callees may leave this hook empty. The answer is then false, as for a
             // method with no list form.
             if (!c->list_all_files_each) return false;
             // Each item goes to out as the walk produces it, rather than after the whole list is
             // built.
             c->list_all_files_each(a[0], roots(*c), [&out](const base::Json& item) { out.push_back(item); });
             return true;
         }},
        {"is_drive_readable", {"path"}, 1, {},
         returning([](C c, Api&, const Args& a) { return c.is_drive_readable(a[0], roots(c)); }), Lane::Walk},
        {"check_tesla_structure", {"path"}, 1, {},
         returning([](C c, Api&, const Args& a) { return c.check_tesla_structure(a[0], roots(c)); }), Lane::Walk},
        {"scan_footage", {"path"}, 1, {},
         returning([](C c, Api&, const Args& a) { return c.scan_footage(a[0], roots(c)); }), Lane::Walk},
        {"prepare_upload_set", {"minutes", "thresholds"}, 1, {nullptr},
         returning([](C c, Api&, const Args& a) { return c.prepare_upload_set(a[0], roots(c), a[1]); }), Lane::Walk},
        {"get_network_speed", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.network_speed(); })},
        {"get_device_mac", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.device_mac(); })},
        {"get_cpu_core_count", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.cpu_core_count(); })},
        {"start_upload_batch", {}, 0, {}, to_null([](C, Api& api, const Args&) { api.cancel_event().clear(); })},
        {"cancel_upload", {}, 0, {}, to_null([](C, Api& api, const Args&) { api.cancel_event().set(); })},
        {"upload_file_bytes", {"path", "presigned_url", "cpu_limit"}, 2, {60},
         returning([](C c, Api& api, const Args& a) {
             // a[2] is the cpu_limit, 60 when the page omits it. The roots include the staging
             // directory, unlike the other file calls.
             return c.upload_file(a[0], a[1], api.cancel_event(), a[2], upload_roots(c));
         }),
         Lane::Transfer},
        {"open_google_signin", {"url", "timeout"}, 1, {180},
         returning([](C c, Api&, const Args& a) { return c.open_google_signin(a[0], a[1]); }), Lane::Wait},
        {"open_apple_signin", {"url", "timeout"}, 1, {180},
         returning([](C c, Api&, const Args& a) { return c.open_apple_signin(a[0], a[1]); }), Lane::Wait},
        {"wait_for_reset_password_callback", {"timeout"}, 0, {600},
         returning([](C c, Api&, const Args& a) { return c.wait_for_reset_password_callback(a[0]); }),
         Lane::Wait},
        {"log_diag", {"msg"}, 1, {}, to_null([](C c, Api&, const Args& a) { c.log_diag(a[0]); })},
        {"log_backend_call", {"entry"}, 1, {}, to_null([](C c, Api&, const Args& a) { c.network_log_record(a[0]); })},
        {"get_network_log", {}, 0, {}, returning([](C c, Api&, const Args&) { return c.network_log_get(); })},
        {"clear_network_log", {}, 0, {}, to_null([](C c, Api&, const Args&) { c.network_log_clear(); })},
        {"open_network_log_window", {}, 0, {},
         to_null([](C c, Api& api, const Args&) { c.open_network_log_window(api.shared_from_this()); })},
    };
    return methods;
}

// A linear scan over the table, in table order. The first matching name wins.
const Method* find(std::string_view name) {
    for (const Method& m : table()) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

std::string quoted_names(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names are joined as 'a' and 'b'. Three or more are joined as 'a', 'b', and 'c'.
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
        // These are the required parameters the page did not fill. For upload_file_bytes with one
        // argument, the message is "Api.upload_file_bytes() missing 1 required positional
        // argument: 'presigned_url'".
        std::vector<std::string_view> missing(m.params.begin() + static_cast<std::ptrdiff_t>(given),
                                              m.params.begin() + static_cast<std::ptrdiff_t>(m.required));
        throw base::TypeError(head + "missing " + count_text(missing.size()) + " required positional argument" +
                              (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
    }
    // The +1 counts the object itself. For upload_file_bytes given four arguments, the message is
    // "takes from 3 to 4 positional arguments but 5 were given".
    std::size_t most = m.params.size() + 1;
    std::size_t least = m.required + 1;
    std::string takes = least == most ? count_text(most) : "from " + count_text(least) + " to " + count_text(most);
    // For get_session given one argument, least equals most, giving "takes 1 positional argument
    // but 2 were given".
    throw base::TypeError(head + "takes " + takes + " positional argument" + (most == 1 ? "" : "s") + " but " +
                          count_text(given + 1) + (given + 1 == 1 ? " was" : " were") + " given");
}

}  // namespace

std::vector<std::string> Api::methods() const {
    std::vector<std::string> names;
    for (const Method& m : table()) names.emplace_back(m.name);
    return names;
}

// An unknown name gets the quick lane.
Api::Lane Api::lane(std::string_view method) const {
    const Method* m = find(method);
    return m == nullptr ? Lane::Quick : m->lane;
}

namespace {

// The method and its arguments with the defaults filled in, once the name and the argument
// count have been checked.
std::pair<const Method*, Args> checked(std::string_view method, const base::Json& args) {
    // Empty names and names starting with '_' are treated as unknown, so they raise KeyError just
    // like a misspelled name.
    const Method* m = method.empty() || method.front() == '_' ? nullptr : find(method);
    if (m == nullptr) throw base::KeyError(std::string(method));
    Args given;
    // Null means no arguments. Any other value that is not an array is refused.
    if (args.is_array()) {
        for (const base::Json& a : args) given.push_back(a);
    } else if (!args.is_null()) {
        throw base::TypeError("arguments must be a list");
    }
    if (given.size() < m->required || given.size() > m->params.size()) arity_error(*m, given.size());
    // For example, open_google_signin given ["u"] becomes ["u", 180].
    for (std::size_t i = given.size(); i < m->params.size(); ++i) given.push_back(m->defaults[i - m->required]);
    return {m, std::move(given)};
}

}  // namespace

// Validation happens before the forward, so a failed check reaches no callee.
base::Json Api::call(std::string_view method, const base::Json& args) {
    auto [m, given] = checked(method, args);
    return m->run(*this, given);
}

bool Api::call_to_list(std::string_view method, const base::Json& args, ListOut& out) {
    // Checking first means an unknown name, or a method without a list form, gives false here and
    // not KeyError. A list method still goes through the full checks below.
    const Method* m = method.empty() || method.front() == '_' ? nullptr : find(method);
    // Every other method is call()'s to serve.
    if (m == nullptr || !m->run_to_list) return false;
    auto [checked_method, given] = checked(method, args);
    // This can still be false when the current callees lack the list hook.
    return checked_method->run_to_list(given, out);
}

namespace detail {

// Wires each hook to its module function.
Callees real_callees() {
    Callees c;
    c.load_history = [] { return core::history::load_history(); };
    c.clear_history = [] { core::history::clear_history(); };
    c.record_upload = [](const base::Json& r) { core::history::record_upload(r); };
    c.record_event = [](const base::Json& e) { core::event_log::record(e); };
    c.load_session = [] { return core::session_store::load_session(); };
    c.save_session = [](const base::Json& s) { core::session_store::save_session(s); };
    c.clear_session = [] { core::session_store::clear_session(); };
    c.get_deletion_pending = [] { return core::deletion_pending::get_deletion_pending(); };
    c.set_deletion_pending = [](const base::Json& u) { core::deletion_pending::set_deletion_pending(u); };
    c.clear_deletion_pending = [] { core::deletion_pending::clear_deletion_pending(); };
    c.get_drives = [] { return drives::get_drives(); };
    c.external_roots = [] { return drives::external_roots(); };
    c.staging_dir = [] { return footage::STAGING_DIR(); };
    c.list_files = [](const base::Json& p, const Roots& r) { return drives::list_files(p, r); };
    c.list_all_files = [](const base::Json& p, const Roots& r) { return drives::list_all_files(p, r); };
    c.list_all_files_each = [](const base::Json& p, const Roots& r, const std::function<void(const base::Json&)>& take) {
        drives::list_all_files_each(p, r, take);
    };
    c.is_drive_readable = [](const base::Json& p, const Roots& r) { return drives::is_drive_readable(p, r); };
    c.check_tesla_structure = [](const base::Json& p, const Roots& r) { return drives::check_tesla_structure(p, r); };
    c.scan_footage = [](const base::Json& p, const Roots& r) { return footage::scan_footage(p, r); };
    c.prepare_upload_set = [](const base::Json& m, const Roots& r, const base::Json& t) {
        return footage::prepare_upload_set(m, r, nullptr, t);
    };
    c.network_speed = [] { return core::device::network_speed(); };
    c.device_mac = [] { return core::device::device_mac(); };
    c.cpu_core_count = [] { return s3_upload::cpu_core_count(); };
    c.upload_file = [](const base::Json& p, const base::Json& u, const base::Event& e, const base::Json& l,
                       const base::Json& r) { return s3_upload::upload_file(p, u, e, l, r); };
    c.open_google_signin = [](const base::Json& u, const base::Json& t) { return core::oauth_bridge::open_google_signin(u, t); };
    c.open_apple_signin = [](const base::Json& u, const base::Json& t) { return core::oauth_bridge::open_apple_signin(u, t); };
    c.wait_for_reset_password_callback = [](const base::Json& t) {
        return core::oauth_bridge::wait_for_reset_password_callback(t);
    };
    c.log_diag = [](const base::Json& m) { core::oauth_bridge::log_diag(m); };
    c.network_log_record = [](const base::Json& e) { core::network_log::record(e); };
    c.network_log_get = [] { return core::network_log::get_log(); };
    c.network_log_clear = [] { core::network_log::clear(); };
    c.open_network_log_window = [](std::shared_ptr<kit::Bridge> a) { core::network_log::open_window(std::move(a)); };
    return c;
}

void set_callees(std::optional<Callees> replacement) {
    // The new set is built before the lock is taken, so building it never holds up callees(). An
    // empty replacement restores the real callees.
    auto next = std::make_shared<const Callees>(replacement ? std::move(*replacement) : real_callees());
    std::lock_guard lock(callees_mutex());
    // Calls already running keep the snapshot they hold. Later calls see the new set.
    current_callees() = std::move(next);
}

}  // namespace detail
}  // namespace core::api
