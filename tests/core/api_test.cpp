// The bridge object as the page reaches it: method names, argument counts and defaults,
// the errors the page sees, the shared cancel event, and one real page in a window.
#include "core/api.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"
#include "kit/kit.h"
#include "support/https_server.h"
#include "support/kit_display.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

// A home folder of the test's own, so records and the staging folder are the test's.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = testsupport::kit_temp_dir("api-home");
        const char* old = ::getenv("HOME");
        old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", home_.c_str(), 1);
        core::storage::footage::init_staging_dir(home_ / ".tavlin");
        api_ = std::make_shared<core::api::Api>();
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    }

    Json call(const std::string& method, Json args = Json::array()) { return api_->call(method, args); }

    fs::path home_;
    std::optional<std::string> old_home_;
    std::shared_ptr<core::api::Api> api_;
};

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
    EXPECT_FALSE(fs::exists(home_ / ".tavlin" / "upload_history.json"));
}

TEST_F(ApiTest, UnknownAndPrivateNamesAreKeyErrors) {
    for (const char* name : {"nope", "_cancel_upload", "cancel_event", "_log", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(name), base::KeyError);
    }
}

TEST_F(ApiTest, RecordsGoThroughTheBridgeAndComeBackAsWritten) {
    Json record = Json::parse(R"({"name": "2026-01-01_10-00-00-front.mp4", "size": 5, "ratio": 5.0, "ü": [null, true]})");
    EXPECT_EQ(call("record_upload", Json::array({record})), nullptr);
    Json history = call("get_upload_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].dump(), record.dump());  // key order and 5 against 5.0 kept
    EXPECT_EQ(call("clear_upload_history"), nullptr);
    EXPECT_EQ(call("get_upload_history"), Json::array());

    EXPECT_EQ(call("get_deletion_pending"), nullptr);
    EXPECT_EQ(call("set_deletion_pending", Json::array({"ana"})), nullptr);
    EXPECT_TRUE(call("get_deletion_pending").is_object());
    EXPECT_EQ(call("clear_deletion_pending"), nullptr);
    EXPECT_EQ(call("get_deletion_pending"), nullptr);
}

TEST_F(ApiTest, MachineFactsHaveTheirShapes) {
    Json speed = call("get_network_speed");
    ASSERT_TRUE(speed.is_object());
    EXPECT_EQ(speed.begin().key(), "upload");
    EXPECT_TRUE(speed["upload"].is_number_integer());
    EXPECT_TRUE(speed["download"].is_number_integer());
    EXPECT_TRUE(call("get_cpu_core_count").is_number_integer());
    std::string mac = call("get_device_mac").get<std::string>();
    EXPECT_TRUE(mac.empty() || mac.size() == 17) << mac;
}

TEST_F(ApiTest, PrepareWithOneArgumentTakesTheDefaults) {
    // No drive is among the allowed roots here, so the one minute is dropped; the call still
    // reaches preparation with its defaults and gives a whole upload set.
    Json minutes = Json::parse(
        R"([{"stem": "2026-01-01_10-00", "ts": 1767261600, "clips": [{"path": "/nowhere/a.mp4", "camera": "front"}]}])");
    Json set = call("prepare_upload_set", Json::array({minutes}));
    ASSERT_TRUE(set.is_object());
    EXPECT_EQ(set["dropped_minutes"], 1);
    EXPECT_EQ(set["clips"], Json::array());
}

TEST_F(ApiTest, UploadsShareOneCancelEventAndStagedFilesNeedNoDrive) {
    namespace up = core::storage::s3_upload;
    up::init_ssl_context(test_support::process_ca_bundle());
    test_support::HttpsServer server(test_support::process_ca().issue({"IP:127.0.0.1"}));

    fs::path staged = home_ / ".tavlin" / "upload_staging" / "x.sei";
    fs::create_directories(staged.parent_path());
    base::files::write_replace(staged, "row1\r\nrow2\r\n");

    // A fresh object uploads without start_upload_batch; the default CPU limit is 60.
    Json ok = call("upload_file_bytes", Json::array({staged.string(), server.url("/put?sig=1"), 100}));
    EXPECT_EQ(ok, Json::parse(R"({"ok": true})"));
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.requests()[0].body, "row1\r\nrow2\r\n");

    // A file outside the drives and the staging folder is refused.
    fs::path elsewhere = home_ / "elsewhere.txt";
    base::files::write_replace(elsewhere, "x");
    EXPECT_EQ(call("upload_file_bytes", Json::array({elsewhere.string(), server.url("/put")}))["reason"],
              "path is not a regular file on an external drive");

    EXPECT_EQ(call("cancel_upload"), nullptr);
    EXPECT_EQ(call("upload_file_bytes", Json::array({staged.string(), server.url("/put"), 100})),
              Json::parse(R"({"ok": false, "reason": "cancelled"})"));
    EXPECT_EQ(call("start_upload_batch"), nullptr);
    EXPECT_EQ(call("upload_file_bytes", Json::array({staged.string(), server.url("/put"), 100}))["ok"], true);
}

TEST_F(ApiTest, APageCallsMethodsThroughTheWindow) {
    TAVLIN_REQUIRE_DISPLAY();
    fs::path page = home_ / "page" / "index.html";
    fs::create_directories(page.parent_path());
    base::files::write_replace(page, "<!doctype html><title>api</title><p>bridge page</p>");
    auto kit = kit::make_gtk_kit();
    testsupport::kit_run(*kit, [&] {
        kit::WindowOptions options;
        options.title = "api";
        options.url = page.string();
        options.js_api = api_;
        auto window = kit->create_window(options);
        ASSERT_EQ(testsupport::eval_until(*window, "window.tavlin ? true : null"), true);
        window->evaluate_js(
            "window.r = null; window.tavlin.api.record_upload({name: 'a', n: 1})"
            ".then(() => window.tavlin.api.get_upload_history())"
            ".then(h => window.tavlin.api.get_drives().then(d => { window.r = {history: h, drives: Array.isArray(d)}; }))"
            ".catch(e => { window.r = {error: e.name + ': ' + e.message}; }); true");
        Json result = testsupport::eval_until(*window, "window.r");
        ASSERT_TRUE(result.is_object()) << result.dump();
        EXPECT_EQ(result["drives"], true) << result.dump();
        ASSERT_EQ(result["history"].size(), 1u) << result.dump();
        EXPECT_EQ(result["history"][0]["name"], "a");
        EXPECT_EQ(result["history"][0]["n"], 1);
        // The record was stored as the page sent it, in its key order.
        EXPECT_EQ(call("get_upload_history").dump(), R"([{"name":"a","n":1}])");
        window->evaluate_js(
            "window.e = null; window.tavlin.api.record_upload().catch(e => { window.e = e.name; }); true");
        EXPECT_EQ(testsupport::eval_until(*window, "window.e"), "TypeError");
    });
}

}  // namespace
