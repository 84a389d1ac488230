// The bridge object as the page reaches it: method names, argument counts and defaults,
// the errors the page sees, the shared cancel event, and one real page in a window.
#include "core/api.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "core/internal/api.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"
#include "kit/kit.h"
#include "platform/https.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/kit_display.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

// A home folder of the test's own, so records and the staging folder are the test's.
class ApiTest : public ::testing::Test {
protected:
    // HOME points at the test's own temporary folder before the staging folder is set up and the
    // Api is built, so every record file and staged upload lands inside that folder.
    void SetUp() override {
        home_ = testsupport::kit_temp_dir("api-home");
        home_var_.emplace("HOME", home_.string());
        core::storage::footage::init_staging_dir(home_ / ".tavlin");
        api_ = std::make_shared<core::api::Api>();
    }

    // Runs a method by name with its arguments as a JSON array; the empty default is a call with
    // no arguments.
    Json call(const std::string& method, Json args = Json::array()) { return api_->call(method, args); }

    // Runs `body` on a GTK window showing a bare page with this test's Api as its bridge,
    // once the page has the bridge script; the window closes when `body` returns.
    void with_page(const std::function<void(kit::Window&)>& body) {
        // The page is written fresh under this test's home, and js_api gives the window this same
        // Api, so page calls and direct calls share one Api and its files.
        const fs::path page = home_ / "page" / "index.html";
        fs::create_directories(page.parent_path());
        base::files::write_replace(page, "<!doctype html><title>api</title><p>bridge page</p>");
        auto kit = kit::make_gtk_kit();
        testsupport::kit_run(*kit, [&] {
            kit::WindowOptions options;
            options.title = "api";
            options.url = page.string();
            options.js_api = api_;
            auto window = kit->create_window(options);
            // The expression stays null until the bridge script has set window.tavlin, and body
            // runs only once it is true.
            ASSERT_EQ(testsupport::eval_until(*window, "window.tavlin ? true : null"), true);
            body(*window);
        });
    }

    fs::path home_;
    // Optional so the HOME override can be made in SetUp, after home_ is known, and held for the
    // fixture's life.
    std::optional<test_support::ScopedEnv> home_var_;
    std::shared_ptr<core::api::Api> api_;
};

// Content and order must both match, so adding, removing or reordering a public method changes
// this list.
TEST_F(ApiTest, OffersEveryPublicMethodInClassOrder) {
    const std::vector<std::string> expected = {
        "get_upload_history", "clear_upload_history", "record_upload", "record_event", "get_session", "save_session",
        "clear_session", "get_deletion_pending", "set_deletion_pending", "clear_deletion_pending", "get_drives",
        "list_files", "list_all_files", "is_drive_readable", "check_tesla_structure", "scan_footage",
        "prepare_upload_set", "get_network_speed", "get_device_mac", "get_cpu_core_count", "start_upload_batch",
        "cancel_upload", "upload_file_bytes", "open_google_signin", "open_apple_signin",
        "wait_for_reset_password_callback", "log_diag", "log_backend_call", "get_network_log", "clear_network_log",
        "open_network_log_window"};
    EXPECT_EQ(api_->methods(), expected);
}

// Which calls hold their thread for long decides the threads they run on: a quick call
// must never land among the waits (it would be refused with them), nor a wait or a walk
// of a drive among the quick calls (sixteen walks of a full drive held every quick thread
// for half a minute, and the page's polls waited behind them). Calls that wait for the
// history's rewrite have their own lane too: 24 records at once held every quick thread
// and a drive poll waited seconds behind them.
TEST_F(ApiTest, WalksUploadsWaitsAndHistoryCallsRunInTheirOwnLanesAndEveryOtherCallIsQuick) {
    using Lane = kit::Bridge::Lane;
    const std::set<std::string> waits = {"open_google_signin", "open_apple_signin", "wait_for_reset_password_callback"};
    const std::set<std::string> walks = {"list_files",          "list_all_files", "is_drive_readable",
                                         "check_tesla_structure", "scan_footage",   "prepare_upload_set"};
    const std::set<std::string> history = {"get_upload_history", "clear_upload_history", "record_upload"};
    for (const std::string& method : api_->methods()) {
        // upload_file_bytes is checked first, so the transfer lane wins over the sets; any name in
        // none of the sets must be Quick.
        const Lane expected = method == "upload_file_bytes" ? Lane::Transfer
                              : waits.count(method)         ? Lane::Wait
                              : walks.count(method)         ? Lane::Walk
                              : history.count(method)       ? Lane::Record
                                                            : Lane::Quick;
        EXPECT_EQ(api_->lane(method), expected) << method;
    }
    // A name the Api does not have also gets the Quick lane.
    EXPECT_EQ(api_->lane("no_such_method"), Lane::Quick);
}

// The counts in each message include one for the object itself. get_drives takes no argument of
// its own, yet the message says it takes 1 and 2 were given. Likewise upload_file_bytes, with two
// required and one optional argument, takes from 3 to 4.
TEST_F(ApiTest, WrongArgumentCountsFailBeforeAnyEffect) {
    struct Case {
        const char* method;
        Json args;
        std::string message;
    };
    const Case cases[] = {
        {"record_upload", Json::array(), "Api.record_upload() missing 1 required positional argument: 'record'"},
        {"upload_file_bytes", Json::array(),
         "Api.upload_file_bytes() missing 2 required positional arguments: 'path' and 'presigned_url'"},
        {"get_drives", Json::array({1}), "Api.get_drives() takes 1 positional argument but 2 were given"},
        {"record_upload", Json::array({Json::object(), 2}),
         "Api.record_upload() takes 2 positional arguments but 3 were given"},
        {"upload_file_bytes", Json::array({"a", "b", 60, 4}),
         "Api.upload_file_bytes() takes from 3 to 4 positional arguments but 5 were given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        try {
            call(c.method, c.args);
            ADD_FAILURE() << "no error";
        } catch (const base::TypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The rejected record_upload left no record.
    EXPECT_EQ(call("get_upload_history"), Json::array());
    // Neither an empty history nor the missing file on disk would hold if a refused call had
    // reached the store.
    EXPECT_FALSE(fs::exists(home_ / ".tavlin" / "upload_history.json"));
}

TEST_F(ApiTest, UnknownAndPrivateNamesAreKeyErrors) {
    // Underscore names, the cancel event's own name and the empty string are all refused like a
    // name that does not exist.
    for (const char* name : {"nope", "_cancel_upload", "cancel_event", "_log", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(name), base::KeyError);
    }
}

TEST_F(ApiTest, RecordsGoThroughTheBridgeAndComeBackAsWritten) {
    // An integer 5, a float 5.0, a non-ASCII key and nested null and true must all survive
    // storage.
    Json record = Json::parse(R"({"name": "2026-01-01_10-00-00-front.mp4", "size": 5, "ratio": 5.0, "ü": [null, true]})");
    EXPECT_EQ(call("record_upload", Json::array({record})), nullptr);
    Json history = call("get_upload_history");
    ASSERT_EQ(history.size(), 1u);
    // Comparing dumps rather than values catches a reordered key or a 5.0 written back as 5.
    EXPECT_EQ(history[0].dump(), record.dump());  // key order and 5 against 5.0 kept
    EXPECT_EQ(call("clear_upload_history"), nullptr);
    EXPECT_EQ(call("get_upload_history"), Json::array());

    // Deletion pending reads null when unset, an object once set from a name, and null again after
    // clearing.
    EXPECT_EQ(call("get_deletion_pending"), nullptr);
    EXPECT_EQ(call("set_deletion_pending", Json::array({"ana"})), nullptr);
    EXPECT_TRUE(call("get_deletion_pending").is_object());
    EXPECT_EQ(call("clear_deletion_pending"), nullptr);
    EXPECT_EQ(call("get_deletion_pending"), nullptr);
}

TEST_F(ApiTest, MachineFactsHaveTheirShapes) {
    Json speed = call("get_network_speed");
    ASSERT_TRUE(speed.is_object());
    // The first key must be upload, so the answer's key order is part of its shape.
    EXPECT_EQ(speed.begin().key(), "upload");
    EXPECT_TRUE(speed["upload"].is_number_integer());
    EXPECT_TRUE(speed["download"].is_number_integer());
    EXPECT_TRUE(call("get_cpu_core_count").is_number_integer());
    std::string mac = call("get_device_mac").get<std::string>();
    // A MAC in colon form has six two-digit pairs and five colons, 17 characters in all; an empty
    // string is also accepted.
    EXPECT_TRUE(mac.empty() || mac.size() == 17) << mac;
}

// The items a list answer hands over, kept in order.
struct Items final : kit::Bridge::ListOut {
    // Collects each item the list call hands over, in arrival order, so the whole list can be
    // compared at the end.
    void push_back(const Json& item) override { items.push_back(item); }
    Json items = Json::array();
};

// Every callee replaced by one that notes its name and arguments and answers with a value
// of its own, so what each method passes on and gives back is seen exactly.
class FakeCallees {
public:
    // Installs a full callee table through set_callees for as long as the object lives. The
    // destructor passes nullopt so that later tests run with the default callees again.
    FakeCallees() {
        namespace in = core::api::detail;
        in::Callees c;
        // Turns the roots a method passes on into a JSON array, so they appear among the recorded
        // arguments.
        auto roots = [](const in::Roots& r) {
            Json out = Json::array();
            for (const auto& root : r) out.push_back(root);
            return out;
        };
        c.load_history = [this] { return note("load_history", Json::array()); };
        c.clear_history = [this] { note("clear_history", Json::array()); };
        c.record_upload = [this](const Json& r) { note("record_upload", Json::array({r})); };
        c.record_event = [this](const Json& e) { note("event_log.record", Json::array({e})); };
        c.load_session = [this] { return note("load_session", Json::array()); };
        c.save_session = [this](const Json& x) { note("save_session", Json::array({x})); };
        c.clear_session = [this] { note("clear_session", Json::array()); };
        c.get_deletion_pending = [this] { return note("get_deletion_pending", Json::array()); };
        c.set_deletion_pending = [this](const Json& u) { note("set_deletion_pending", Json::array({u})); };
        c.clear_deletion_pending = [this] { note("clear_deletion_pending", Json::array()); };
        c.get_drives = [this] { return note("get_drives", Json::array()); };
        // Fixed roots make the expected root lists in the table exact.
        c.external_roots = [] { return in::Roots{"/media/u/A", "/media/u/B"}; };
        c.staging_dir = [] { return std::string("/home/u/.tavlin/upload_staging"); };
        c.list_files = [=, this](const Json& p, const in::Roots& r) { return note("list_files", Json::array({p, roots(r)})); };
        c.list_all_files = [=, this](const Json& p, const in::Roots& r) {
            return note("list_all_files", Json::array({p, roots(r)}));
        };
        c.list_all_files_each = [=, this](const Json& p, const in::Roots& r, const std::function<void(const Json&)>& take) {
            take(note("list_all_files_each", Json::array({p, roots(r)})));
        };
        c.is_drive_readable = [=, this](const Json& p, const in::Roots& r) {
            note("is_drive_readable", Json::array({p, roots(r)}));
            return true;
        };
        c.check_tesla_structure = [=, this](const Json& p, const in::Roots& r) {
            return note("check_tesla_structure", Json::array({p, roots(r)}));
        };
        c.scan_footage = [=, this](const Json& p, const in::Roots& r) { return note("scan_footage", Json::array({p, roots(r)})); };
        c.prepare_upload_set = [=, this](const Json& m, const in::Roots& r, const Json& t) {
            return note("prepare_upload_set", Json::array({m, roots(r), Json{{"thresholds", t}}}));
        };
        c.network_speed = [this] { return note("network_speed", Json::array()); };
        c.device_mac = [this] {
            note("device_mac", Json::array());
            return std::string("0a:1b:2c:3d:4e:5f");
        };
        c.cpu_core_count = [this] {
            note("cpu_core_count", Json::array());
            return 6;
        };
        // The cancel event has no JSON form, so its address goes to cancel_seen and a marker
        // string takes its place in the log.
        c.upload_file = [=, this](const Json& p, const Json& u, const base::Event& e, const Json& l, const Json& r) {
            cancel_seen = &e;
            return note("upload_file", Json::array({p, u, "<cancel event>", l, r}));
        };
        c.open_google_signin = [this](const Json& u, const Json& t) { return note("open_google_signin", Json::array({u, t})); };
        c.open_apple_signin = [this](const Json& u, const Json& t) { return note("open_apple_signin", Json::array({u, t})); };
        c.wait_for_reset_password_callback = [this](const Json& t) {
            return note("wait_for_reset_password_callback", Json::array({t}));
        };
        c.log_diag = [this](const Json& m) { note("log_diag", Json::array({m})); };
        c.network_log_record = [this](const Json& e) { note("network_log.record", Json::array({e})); };
        c.network_log_get = [this] { return note("network_log.get_log", Json::array()); };
        c.network_log_clear = [this] { note("network_log.clear", Json::array()); };
        // Keeps the bridge it was given, so the test can check that it is the Api itself.
        c.open_network_log_window = [this](std::shared_ptr<kit::Bridge> a) {
            window_api = a;
            note("network_log.open_window", Json::array({"<js_api>"}));
        };
        in::set_callees(std::move(c));
    }
    ~FakeCallees() { core::api::detail::set_callees(std::nullopt); }

    // Its answer: what a callee that returns something gives back, unlike any argument.
    Json note(const std::string& name, Json args) {
        calls.push_back(Json::array({name, std::move(args)}));
        return Json{{"from", name}};
    }

    Json calls = Json::array();
    const base::Event* cancel_seen = nullptr;
    std::shared_ptr<kit::Bridge> window_api;
};

TEST_F(ApiTest, EveryMethodPassesExactlyItsArgumentsDefaultsAndRootsOn) {
    FakeCallees fake;
    const Json drive_roots = Json::array({"/media/u/A", "/media/u/B"});
    // Uploads get the drives plus the staging folder, last; every other call that takes roots gets
    // only the drives.
    const Json upload_roots = Json::array({"/media/u/A", "/media/u/B", "/home/u/.tavlin/upload_staging"});
    const Json rec = Json{{"name", "a.mp4"}, {"n", 1}};
    struct Case {
        const char* method;
        Json args;
        Json callee_calls;  // [[name, [args...]], ...]
        Json result;        // own(name): the callee's answer, passed back unchanged
    };
    // Builds an expected call log that holds exactly one call.
    auto callee = [](const char* name, Json args) { return Json::array({Json::array({name, std::move(args)})}); };
    auto own = [](const char* name) { return Json{{"from", name}}; };
    // start_upload_batch and cancel_upload call no callee. Omitted optional arguments arrive as
    // their defaults: 60 for an upload, 180 for each sign-in and 600 for the reset callback.
    const Case cases[] = {
        {"get_upload_history", Json::array(), callee("load_history", Json::array()), own("load_history")},
        {"clear_upload_history", Json::array(), callee("clear_history", Json::array()), nullptr},
        {"record_upload", Json::array({rec}), callee("record_upload", Json::array({rec})), nullptr},
        {"record_event", Json::array({rec}), callee("event_log.record", Json::array({rec})), nullptr},
        {"get_session", Json::array(), callee("load_session", Json::array()), own("load_session")},
        {"save_session", Json::array({rec}), callee("save_session", Json::array({rec})), nullptr},
        {"clear_session", Json::array(), callee("clear_session", Json::array()), nullptr},
        {"get_deletion_pending", Json::array(), callee("get_deletion_pending", Json::array()), own("get_deletion_pending")},
        {"set_deletion_pending", Json::array({"bob"}), callee("set_deletion_pending", Json::array({"bob"})), nullptr},
        {"clear_deletion_pending", Json::array(), callee("clear_deletion_pending", Json::array()), nullptr},
        {"get_drives", Json::array(), callee("get_drives", Json::array()), own("get_drives")},
        // Browsing and checks get the drives present now, never the staging folder.
        {"list_files", Json::array({"/media/u/A/x"}), callee("list_files", Json::array({"/media/u/A/x", drive_roots})),
         own("list_files")},
        {"list_all_files", Json::array({"/p"}), callee("list_all_files", Json::array({"/p", drive_roots})),
         own("list_all_files")},
        {"is_drive_readable", Json::array({"/p"}), callee("is_drive_readable", Json::array({"/p", drive_roots})), true},
        {"check_tesla_structure", Json::array({"/p"}),
         callee("check_tesla_structure", Json::array({"/p", drive_roots})), own("check_tesla_structure")},
        {"scan_footage", Json::array({"/p"}), callee("scan_footage", Json::array({"/p", drive_roots})),
         own("scan_footage")},
        {"prepare_upload_set", Json::array({Json::array({1})}),
         callee("prepare_upload_set", Json::array({Json::array({1}), drive_roots, Json{{"thresholds", nullptr}}})),
         own("prepare_upload_set")},
        // A map with one override reaches preparation as it is: the other thresholds keep
        // their defaults there.
        {"prepare_upload_set", Json::array({Json::array(), Json{{"min_speed_kmh", 3}}}),
         callee("prepare_upload_set",
                Json::array({Json::array(), drive_roots, Json{{"thresholds", Json{{"min_speed_kmh", 3}}}}})),
         own("prepare_upload_set")},
        {"get_network_speed", Json::array(), callee("network_speed", Json::array()), own("network_speed")},
        {"get_device_mac", Json::array(), callee("device_mac", Json::array()), "0a:1b:2c:3d:4e:5f"},
        {"get_cpu_core_count", Json::array(), callee("cpu_core_count", Json::array()), 6},
        {"start_upload_batch", Json::array(), Json::array(), nullptr},
        {"cancel_upload", Json::array(), Json::array(), nullptr},
        // Only an upload adds the staging folder, after the drives.
        {"upload_file_bytes", Json::array({"/s/x.csv", "https://u"}),
         callee("upload_file", Json::array({"/s/x.csv", "https://u", "<cancel event>", 60, upload_roots})),
         own("upload_file")},
        {"upload_file_bytes", Json::array({"/s/x.csv", "https://u", 25}),
         callee("upload_file", Json::array({"/s/x.csv", "https://u", "<cancel event>", 25, upload_roots})),
         own("upload_file")},
        {"open_google_signin", Json::array({"https://g"}), callee("open_google_signin", Json::array({"https://g", 180})),
         own("open_google_signin")},
        {"open_google_signin", Json::array({"https://g", 5}), callee("open_google_signin", Json::array({"https://g", 5})),
         own("open_google_signin")},
        {"open_apple_signin", Json::array({"https://a"}), callee("open_apple_signin", Json::array({"https://a", 180})),
         own("open_apple_signin")},
        {"wait_for_reset_password_callback", Json::array(),
         callee("wait_for_reset_password_callback", Json::array({600})), own("wait_for_reset_password_callback")},
        {"wait_for_reset_password_callback", Json::array({20}),
         callee("wait_for_reset_password_callback", Json::array({20})), own("wait_for_reset_password_callback")},
        {"log_diag", Json::array({"hello"}), callee("log_diag", Json::array({"hello"})), nullptr},
        {"log_backend_call", Json::array({rec}), callee("network_log.record", Json::array({rec})), nullptr},
        {"get_network_log", Json::array(), callee("network_log.get_log", Json::array()), own("network_log.get_log")},
        {"clear_network_log", Json::array(), callee("network_log.clear", Json::array()), nullptr},
        {"open_network_log_window", Json::array(), callee("network_log.open_window", Json::array({"<js_api>"})), nullptr},
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
        // Cleared before each row, so the log holds only that row's calls.
        fake.calls = Json::array();
        const Json result = call(c.method, c.args);
        EXPECT_EQ(fake.calls, c.callee_calls);
        // Defaults are whole numbers, as the page would send them.
        for (const Json& made : fake.calls) {
            // made[1] is the argument array of one logged call; a default sent as a float would
            // fail here.
            for (const Json& arg : made[1]) {
                if (arg.is_number()) {
                    EXPECT_TRUE(arg.is_number_integer()) << arg;
                }
            }
        }
        EXPECT_EQ(result, c.result);
        covered.insert(c.method);

        // The page's form of the call: the listing's own item-by-item callee with the same
        // arguments; no other method has one, and none runs for asking.
        fake.calls = Json::array();
        Items text;
        // call_to_list returns false for a method without a list form, and in that case it must
        // call nothing and hand over no item.
        const bool listed = api_->call_to_list(c.method, c.args, text);
        if (std::string_view(c.method) == "list_all_files") {
            ASSERT_TRUE(listed);
            EXPECT_EQ(text.items, Json::array({Json{{"from", "list_all_files_each"}}}));
            // The item-by-item callee must get exactly the arguments the plain list_all_files
            // callee got just before, roots included.
            EXPECT_EQ(fake.calls, Json::array({Json::array({"list_all_files_each", c.callee_calls[0][1]})}));
        } else {
            EXPECT_FALSE(listed);
            EXPECT_EQ(text.items, Json::array());
            EXPECT_EQ(fake.calls, Json::array());
        }
    }
    Items ignored;
    // Argument counts are checked on the list path too, so both zero and two arguments are
    // refused.
    EXPECT_THROW(api_->call_to_list("list_all_files", Json::array(), ignored), base::TypeError);
    EXPECT_THROW(api_->call_to_list("list_all_files", Json::array({"/p", 2}), ignored), base::TypeError);
    // Every method must appear in at least one row, so a new method without a row fails here.
    EXPECT_EQ(covered.size(), api_->methods().size()) << "a method without a row";
    // The upload callee got the Api's own cancel event by reference, the same event that
    // cancel_upload and start_upload_batch act on.
    EXPECT_EQ(fake.cancel_seen, &api_->cancel_event());
    EXPECT_EQ(fake.window_api.get(), api_.get());
}

TEST_F(ApiTest, PrepareWithOneArgumentTakesTheDefaults) {
    // No drive is among the allowed roots here, so the one minute is dropped; the call still
    // reaches preparation with its defaults and gives a whole upload set.
    Json minutes = Json::parse(
        R"([{"stem": "2026-01-01_10-00", "ts": 1767261600, "clips": [{"path": "/nowhere/a.mp4", "camera": "front"}]}])");
    // The clip's path is under no allowed root, so its one minute is counted in dropped_minutes
    // and no clip is kept.
    Json set = call("prepare_upload_set", Json::array({minutes}));
    ASSERT_TRUE(set.is_object());
    EXPECT_EQ(set["dropped_minutes"], 1);
    EXPECT_EQ(set["clips"], Json::array());
}

TEST_F(ApiTest, UploadsShareOneCancelEventAndStagedFilesNeedNoDrive) {
    namespace up = core::storage::s3_upload;
    platform::https::init_tls_trust(test_support::process_ca_bundle());
    test_support::HttpsServer server(test_support::process_ca().issue({"IP:127.0.0.1"}));

    fs::path staged = home_ / ".tavlin" / "upload_staging" / "x.sei";
    fs::create_directories(staged.parent_path());
    // CRLF endings show whether the body reaches the server byte for byte.
    base::files::write_replace(staged, "row1\r\nrow2\r\n");

    // A fresh object uploads without start_upload_batch (a limit of 100 keeps a busy machine
    // from holding the upload back; the default 60 is checked with the fake callees).
    Json ok = call("upload_file_bytes", Json::array({staged.string(), server.url("/put?sig=1"), 100}));
    EXPECT_EQ(ok, Json::parse(R"({"ok": true})"));
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.requests()[0].body, "row1\r\nrow2\r\n");

    // A file outside the drives and the staging folder is refused.
    fs::path elsewhere = home_ / "elsewhere.txt";
    base::files::write_replace(elsewhere, "x");
    EXPECT_EQ(call("upload_file_bytes", Json::array({elsewhere.string(), server.url("/put")}))["reason"],
              "path is not a regular file on an external drive");

    // After cancel_upload, an upload answers cancelled at once. The next upload succeeds only
    // after start_upload_batch.
    EXPECT_EQ(call("cancel_upload"), nullptr);
    EXPECT_EQ(call("upload_file_bytes", Json::array({staged.string(), server.url("/put"), 100})),
              Json::parse(R"({"ok": false, "reason": "cancelled"})"));
    EXPECT_EQ(call("start_upload_batch"), nullptr);
    EXPECT_EQ(call("upload_file_bytes", Json::array({staged.string(), server.url("/put"), 100}))["ok"], true);
}

TEST_F(ApiTest, APageCallsMethodsThroughTheWindow) {
    TAVLIN_REQUIRE_DISPLAY();
    with_page([&](kit::Window& window) {
        // The chain records, reads the history, then lists the drives. Any rejection lands in
        // window.r as an error, so the wait below ends either way.
        window.evaluate_js(
            "window.r = null; window.tavlin.api.record_upload({name: 'a', n: 1})"
            ".then(() => window.tavlin.api.get_upload_history())"
            ".then(h => window.tavlin.api.get_drives().then(d => { window.r = {history: h, drives: Array.isArray(d)}; }))"
            ".catch(e => { window.r = {error: e.name + ': ' + e.message}; }); true");
        Json result = testsupport::eval_until(window, "window.r");
        ASSERT_TRUE(result.is_object()) << result.dump();
        EXPECT_EQ(result["drives"], true) << result.dump();
        ASSERT_EQ(result["history"].size(), 1u) << result.dump();
        EXPECT_EQ(result["history"][0]["name"], "a");
        EXPECT_EQ(result["history"][0]["n"], 1);
        // The record was stored as the page sent it, in its key order.
        EXPECT_EQ(call("get_upload_history").dump(), R"([{"name":"a","n":1}])");
        // A call missing its argument rejects on the page with the name TypeError, matching the
        // class the direct call throws.
        window.evaluate_js(
            "window.e = null; window.tavlin.api.record_upload().catch(e => { window.e = e.name; }); true");
        EXPECT_EQ(testsupport::eval_until(window, "window.e"), "TypeError");
    });
}

// Thousands of files, enough for the kit to hand the answer over by script: the page gets
// exactly what the bare call gives, names with quotes, backslashes, line breaks and bytes
// that are no UTF-8 included.
TEST_F(ApiTest, APageGetsALargeListingExactlyAsTheBareCallGivesIt) {
    TAVLIN_REQUIRE_DISPLAY();
    const fs::path drive = home_ / "drive";
    // 4500 clips go into nine minute folders of 500 each: i/500 runs from 0 to 8, naming folders
    // 10 to 18. Each folder is created on the first clip of its 500.
    for (int i = 0; i < 4500; ++i) {
        const fs::path folder = drive / "TeslaCam" / "SavedClips" / ("2024-05-01_10-" + std::to_string(10 + i / 500));
        if (i % 500 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("2024-05-01_10-00-00-front-" + std::to_string(i) + ".mp4")) << "clip";
    }
    // Five more files in the drive root bring the total to 4505 entries.
    for (const char* name : {"it's.mp4", "back\\slash \"q\".txt", "line\nbreak", "\xC3\xA9t\xC3\xA9.MOV", "stray \xFF.bin"})
        std::ofstream(drive / name) << "x";
    const std::string root = fs::canonical(drive).string();
    // The real callees, with only the external roots replaced, so the listing walks this drive and
    // nothing that is mounted.
    core::api::detail::Callees callees = core::api::detail::real_callees();
    callees.external_roots = [root] { return core::api::detail::Roots{root}; };
    core::api::detail::set_callees(callees);
    // Puts the default callees back on every exit from the test, including an ASSERT that returns
    // early.
    struct Restore {
        ~Restore() { core::api::detail::set_callees(std::nullopt); }
    } restore;

    const Json bare = call("list_all_files", Json::array({root}));
    ASSERT_EQ(bare.size(), 4505u);
    // The answer must exceed 1 MiB of JSON so that the page receives the listing by script.
    ASSERT_GT(base::json::dump(bare).size(), std::size_t{1} << 20);
    with_page([&](kit::Window& window) {
        // root goes through a JSON dump so that any quote or backslash in it is escaped inside the
        // script.
        window.evaluate_js("window.r = null; window.tavlin.api.list_all_files(" + base::json::dump(root) +
                           ").then(f => { window.r = {files: JSON.stringify(f)}; }, e => { window.r = {error: e.name + ': ' + e.message}; }); true");
        Json result = testsupport::eval_until(window, "window.r");
        ASSERT_TRUE(result.contains("files")) << result.dump().substr(0, 500);
        // Read back through JSON.stringify, which keeps a lone surrogate (a byte that is no
        // UTF-8) as its escape.
        EXPECT_TRUE(base::json::parse(result["files"].get<std::string>()) == bare)
            << "the page's listing differs from the bare call's";
    });
}

}  // namespace
