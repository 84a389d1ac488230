#pragma once
// What Api forwards each method to, as one set of callees a test can replace, so the exact
// arguments, defaults and roots each callee receives can be checked without drives,
// browsers or windows.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/json.h"
#include "kit/bridge.h"

namespace core::api::detail {

using Roots = std::vector<std::string>;

struct Callees {
    std::function<base::Json()> load_history;
    std::function<void()> clear_history;
    std::function<void(const base::Json& record)> record_upload;
    std::function<void(const base::Json& event)> record_event;
    std::function<base::Json()> load_session;
    std::function<void(const base::Json& session)> save_session;
    std::function<void()> clear_session;
    std::function<base::Json()> get_deletion_pending;
    std::function<void(const base::Json& username)> set_deletion_pending;
    std::function<void()> clear_deletion_pending;
    std::function<base::Json()> get_drives;
    std::function<Roots()> external_roots;
    std::function<std::string()> staging_dir;
    std::function<base::Json(const base::Json& path, const Roots& roots)> list_files;
    std::function<base::Json(const base::Json& path, const Roots& roots)> list_all_files;
    // The same listing handed over item by item as the walk finds them, for the page; left
    // empty, the page gets list_all_files's.
    std::function<void(const base::Json& path, const Roots& roots, const std::function<void(const base::Json&)>& take)>
        list_all_files_each;
    std::function<bool(const base::Json& path, const Roots& roots)> is_drive_readable;
    std::function<base::Json(const base::Json& path, const Roots& roots)> check_tesla_structure;
    std::function<base::Json(const base::Json& path, const Roots& roots)> scan_footage;
    // The staging folder is left at its default; only the thresholds are passed by name.
    std::function<base::Json(const base::Json& minutes, const Roots& roots, const base::Json& thresholds)>
        prepare_upload_set;
    std::function<base::Json()> network_speed;
    std::function<std::string()> device_mac;
    std::function<int()> cpu_core_count;
    std::function<base::Json(const base::Json& path, const base::Json& presigned_url, const base::Event& cancel,
                             const base::Json& cpu_limit, const base::Json& roots)>
        upload_file;
    std::function<base::Json(const base::Json& url, const base::Json& timeout)> open_google_signin;
    std::function<base::Json(const base::Json& url, const base::Json& timeout)> open_apple_signin;
    std::function<base::Json(const base::Json& timeout)> wait_for_reset_password_callback;
    std::function<void(const base::Json& msg)> log_diag;
    std::function<void(const base::Json& entry)> network_log_record;
    std::function<base::Json()> network_log_get;
    std::function<void()> network_log_clear;
    std::function<void(std::shared_ptr<kit::Bridge> js_api)> open_network_log_window;
};

// The program's own modules.
Callees real_callees();

// Replaces what every Api forwards to; nothing puts the real modules back. Calls running
// meanwhile finish with the set they started with.
void set_callees(std::optional<Callees> callees);

}  // namespace core::api::detail
