// The main window and the platform steps around it: data-file lookup, title, icon, the
// MIME pins, the Windows runtime report, and the window on both kits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "core/paths.h"
#include "support/scoped_env.h"
#include "support/selected_os.h"
#include "kit/kit.h"
#include "kit/kit_base.h"
#include "kit/mime.h"
#include "platform/os.h"
#include "shell/internal/main_window.h"
#include "support/kit_display.h"

namespace {

namespace fs = std::filesystem;
using testsupport::eval_until;
using testsupport::kit_run;
using testsupport::wait_until;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_log() { return base::files::try_read_all(core::paths::diag_log_path()).value_or(""); }

// A temporary HOME (for the diagnostics log) and an installation folder whose program
// file is a hard link of this test binary, so argument 0 can name "the running executable"
// from another folder.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::kit_temp_dir("main-window");
        home_ = dir_ / "home";
        fs::create_directories(home_);
        // Put back afterwards: tests that follow in this process (a shard's) keep their own.
        home_var_.emplace("HOME", home_.string());
        appdata_var_.emplace("LOCALAPPDATA", (home_ / "AppData").string());
        env_var_.emplace("TAVLIN_ENV", std::nullopt);
        install_ = dir_ / "install";
        fs::create_directories(install_);
        exe_dir_ = fs::path(platform::executable_path()).parent_path();
        std::error_code ec;
        fs::create_hard_link(platform::executable_path(), install_ / "tavlin", ec);
        linked_ = !ec;
        platform::set_command_line(std::vector<std::string>{(install_ / "tavlin").string()});
    }
    void TearDown() override {
        platform::set_command_line(std::vector<std::string>{});
        shell::detail::set_windows_runtime_probe_for_tests(std::nullopt);
        kit::set_current(nullptr);
        for (const fs::path& p : cleanup_) fs::remove_all(p);
        env_var_.reset();
        appdata_var_.reset();
        home_var_.reset();
    }

    fs::path dir_, home_, install_, exe_dir_;
    std::optional<test_support::ScopedEnv> home_var_, appdata_var_, env_var_;
    bool linked_ = false;
    std::vector<fs::path> cleanup_;
    test_support::SelectedOs os_;
};

TEST_F(MainWindowTest, ResourceLooksBesideArgumentZeroOnlyWhenItIsThisProgram) {
    if (!linked_) GTEST_SKIP() << "cannot hard-link the test binary into the build tree";
    std::string probe = "kit-resource-probe-" + std::to_string(::getpid());
    cleanup_.push_back(exe_dir_ / probe);
    write(install_ / probe / "both.txt", "install");
    write(exe_dir_ / probe / "both.txt", "exe");
    write(exe_dir_ / probe / "exe-only.txt", "exe");

    struct Case {
        std::vector<std::string> argv;
        std::string rel;
        fs::path expected;
    } cases[] = {
        {{(install_ / "tavlin").string()}, probe + "/both.txt", install_ / probe / "both.txt"},
        {{(install_ / "tavlin").string()}, probe + "/exe-only.txt", exe_dir_ / probe / "exe-only.txt"},
        {{(install_ / "tavlin").string()}, probe + "/nowhere.txt", exe_dir_ / probe / "nowhere.txt"},
        {{(install_ / "tavlin").string()}, probe, install_ / probe},  // a folder counts too
        // Started by bare name through PATH, or argument 0 names another program: its
        // folder is never searched.
        {{"tavlin"}, probe + "/both.txt", exe_dir_ / probe / "both.txt"},
        {{(install_ / probe / "both.txt").string()}, probe + "/both.txt", exe_dir_ / probe / "both.txt"},
        {{}, probe + "/both.txt", exe_dir_ / probe / "both.txt"},
    };
    // The folder a bare name resolves against, holding a planted program and data file.
    fs::path planted = dir_ / "planted";
    write(planted / "tavlin", "not the program");
    write(planted / probe / "both.txt", "planted");
    fs::path cwd = fs::current_path();
    fs::current_path(planted);
    for (const auto& c : cases) {
        platform::set_command_line(c.argv);
        EXPECT_EQ(shell::resource(c.rel), c.expected.string()) << (c.argv.empty() ? "" : c.argv[0]);
    }
    fs::current_path(cwd);
}

TEST_F(MainWindowTest, TitleFromVersionAndEnvironment) {
    if (!linked_) GTEST_SKIP() << "cannot hard-link the test binary into the build tree";
    struct Case {
        std::optional<std::string> version_file;
        std::string env;
        std::string title;
    } cases[] = {
        {"1.4.2", "prod", "Pelmo Desktop 1.4.2"},
        {"1.4.2\n", "stage", "Pelmo Desktop 1.4.2 — STAGE"},
        {" 1.4.2 \r\n", "dev", "Pelmo Desktop 1.4.2 — DEV"},
        {"1.4.2", "", "Pelmo Desktop 1.4.2 — DEV"},
        {"1.4.2", "qa", "Pelmo Desktop 1.4.2 — ?"},
        {std::nullopt, "prod", "Pelmo Desktop"},
        {std::nullopt, "dev", "Pelmo Desktop — DEV"},
        {"   \n", "prod", "Pelmo Desktop"},
        // Longer than a version can be: no version, as for a file that cannot be read.
        {std::string(256, '7'), "prod", "Pelmo Desktop " + std::string(256, '7')},
        {std::string(257, '7'), "prod", "Pelmo Desktop"},
        {std::string(20 << 20, '7'), "dev", "Pelmo Desktop — DEV"},
    };
    for (const auto& c : cases) {
        fs::remove(install_ / "VERSION");
        if (c.version_file) write(install_ / "VERSION", *c.version_file);
        env_var_->set(c.env.empty() ? std::nullopt : std::optional<std::string>(c.env));
        // Compared whole, shown cut short: a failure must not print megabytes.
        const std::string title = shell::window_title();
        EXPECT_TRUE(title == c.title) << c.env << ": " << title.substr(0, 300) << " (" << title.size() << " bytes)";
        if (c.version_file && c.version_file->size() > 256) {
            EXPECT_EQ(shell::installed_version().size(), 0u);
        }
    }
    write(install_ / "VERSION", "1.4.\xff");
    EXPECT_THROW(shell::window_title(), base::ValueError);
}

TEST_F(MainWindowTest, IconIsThePlatformFileWhenItExists) {
    if (!linked_) GTEST_SKIP() << "cannot hard-link the test binary into the build tree";
    EXPECT_EQ(shell::window_icon(), std::nullopt);
    write(install_ / "packaging/icons/tavlin.png", "png");
    EXPECT_EQ(shell::window_icon(), (install_ / "packaging/icons/tavlin.png").string());
    os_.select(platform::Os::Windows);
    EXPECT_EQ(shell::window_icon(), std::nullopt);
    write(install_ / "packaging/icons/tavlin.ico", "ico");
    EXPECT_EQ(shell::window_icon(), (install_ / "packaging/icons/tavlin.ico").string());
}

TEST_F(MainWindowTest, PinningLogsWhatTheTableHeldAndPinsJsAndCss) {
    write(dir_ / "mime.types", "text/plain js\n");
    kit::mime::reset_for_tests((dir_ / "mime.types").string());
    shell::pin_mime_types();
    EXPECT_EQ(kit::mime::guess_type("app.js"), "text/javascript");
    EXPECT_EQ(kit::mime::guess_type("app.css"), "text/css");
    std::string log = read_log();
    const std::string line =
        "  mime types before pin: {'.js': 'text/plain', '.css': 'text/css'} "
        "(pinned .js=text/javascript .css=text/css)\n";
    ASSERT_GE(log.size(), line.size());
    EXPECT_EQ(log.substr(log.size() - line.size()), line);
    kit::mime::reset_for_tests("/etc/mime.types");
}

TEST_F(MainWindowTest, WindowsRuntimeReport) {
    shell::check_windows_runtime();  // not Windows: nothing at all
    EXPECT_EQ(read_log(), "");

    os_.select(platform::Os::Windows);
    struct Case {
        std::vector<std::optional<std::string>> pv;  // per registry location, in order
        bool interop_loads;
        std::vector<std::string> lines;
    } cases[] = {
        {{"0.0.0.0", std::nullopt, "120.0.2210.91"},
         true,
         {"WebView2 runtime: v120.0.2210.91", "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=C:\\wv",
          "WebView2Loader/.NET: import OK"}},
        {{std::nullopt, "", std::nullopt},
         false,
         {"WebView2 runtime: NOT FOUND", "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=C:\\wv",
          "WebView2Loader/.NET: FAILED — FileNotFoundError('no loader')"}},
    };
    for (const auto& c : cases) {
        fs::remove(core::paths::diag_log_path());
        std::vector<std::string> asked;
        shell::detail::WindowsRuntimeProbe probe;
        probe.read_pv = [&](const std::string& hive, const std::string& key) {
            asked.push_back(hive + "\\" + key);
            return c.pv[asked.size() - 1];
        };
        probe.get_env = [](const std::string&) { return std::optional<std::string>("C:\\wv"); };
        bool loads = c.interop_loads;
        probe.load_interop = [loads] {
            if (!loads) throw base::FileNotFoundError("no loader");
        };
        shell::detail::set_windows_runtime_probe_for_tests(probe);
        shell::check_windows_runtime();
        std::string log = read_log();
        for (const std::string& line : c.lines) EXPECT_NE(log.find("  " + line + "\r\n"), std::string::npos) << log;
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0],
                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
                  "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    }
}

TEST_F(MainWindowTest, HiddenMainWindowOnTheHeadlessKitIsListedAndLogsItsLoads) {
    auto headless = kit::make_headless_kit();
    kit::set_current(headless);
    auto bridge = std::make_shared<testsupport::RecordingBridge>();
    std::string index = (install_ / "ui/dist/index.html").string();
    kit_run(*headless, [&] {
        auto hidden = shell::create_main_window(bridge, index, /*hidden=*/true);
        auto shown = shell::create_main_window(bridge, index);
        EXPECT_EQ(headless->windows().size(), 3u);  // the test's keeper first
        EXPECT_EQ(headless->windows()[1], hidden);
        EXPECT_FALSE(hidden->visible());
        EXPECT_TRUE(shown->visible());
        EXPECT_EQ(hidden->title(), shell::window_title());
        // Both windows' loads, not just the first: a load handler still running when the
        // test's process ends would race its static destructors.
        EXPECT_TRUE(wait_until([] {
            const std::string log = read_log();
            const auto first = log.find("page loaded: ");
            return first != std::string::npos && log.find("page loaded: ", first + 1) != std::string::npos;
        }));
        hidden->show();
        EXPECT_TRUE(hidden->visible());
    });

    kit::WindowOptions o = shell::detail::main_window_options(bridge, index, true);
    EXPECT_EQ(o.url, index);
    EXPECT_EQ(o.js_api, bridge);
    EXPECT_EQ(o.width, 980);
    EXPECT_EQ(o.height, 760);
    ASSERT_TRUE(o.min_size);
    EXPECT_EQ(o.min_size->width, 720);
    EXPECT_EQ(o.min_size->height, 600);
    EXPECT_EQ(o.background_color, "#1a1a1a");
    EXPECT_TRUE(o.hidden);
    EXPECT_FALSE(o.frameless);
}

// The stand-in page in a real window: right size, bridge ready, a rendering that is not
// just the background colour, and the load logged with the page server's address.
TEST_F(MainWindowTest, StandInPageRendersWithTheBridgeInARealWindow) {
    TAVLIN_REQUIRE_DISPLAY();
    auto gtk = kit::make_gtk_kit();
    kit::set_current(gtk);
    auto bridge = std::make_shared<testsupport::RecordingBridge>();
    std::string index = std::string(TAVLIN_SOURCE_DIR) + "/ui/dist/index.html";
    kit_run(*gtk, [&] {
        auto window = shell::create_main_window(bridge, index);
        EXPECT_EQ(window->title(), shell::window_title());
        EXPECT_EQ(eval_until(*window,
                             "var s = document.getElementById('status'); s && s.textContent === 'Bridge ready.' ? true : null"),
                  true);
        EXPECT_EQ(window->evaluate_js("document.getElementById('methods').textContent"),
                  "echo, fail, wait_release, release, count");
        EXPECT_EQ(window->evaluate_js("[window.innerWidth, window.innerHeight]"), base::json::parse("[980, 760]"));
        EXPECT_TRUE(wait_until([&] {
            return read_log().find("page loaded: http://127.0.0.1:") != std::string::npos;
        }));
        EXPECT_NE(read_log().find("/index.html\n"), std::string::npos);

        testsupport::SnapshotStats stats = testsupport::snapshot_stats(*window, 0x1a1a1a);
        EXPECT_EQ(stats.width, 980);
        EXPECT_GT(stats.distinct_colours, 8u);
        EXPECT_GT(stats.pixels_unlike_background, 2000u);
    });
}

// A bridge whose drive list changes between reads, as when a dashcam drive is plugged in
// or pulled out while the page shows.
class DriveListBridge : public kit::Bridge {
public:
    std::vector<std::string> methods() const override { return {"get_drives"}; }
    base::Json call(std::string_view method, const base::Json&) override {
        if (method != "get_drives") throw base::ValueError("no such method");
        std::lock_guard lock(mutex_);
        base::Json drives = base::Json::array();
        for (const std::string& name : plugged_)
            drives.push_back({{"name", name}, {"path", "/media/" + name}, {"free", "1 GB"}, {"total", "8 GB"}});
        return drives;
    }
    void plug(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        plugged_ = std::move(names);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> plugged_;
};

// The stand-in page reads the drive list anew at its button: a drive plugged in after the
// first read shows up without reloading the page, and one pulled out leaves the list.
TEST_F(MainWindowTest, StandInPageReadsTheDrivesAgainAtItsButton) {
    TAVLIN_REQUIRE_DISPLAY();
    auto gtk = kit::make_gtk_kit();
    kit::set_current(gtk);
    auto bridge = std::make_shared<DriveListBridge>();
    std::string index = std::string(TAVLIN_SOURCE_DIR) + "/ui/dist/index.html";
    const std::string entries =
        "Array.prototype.map.call(document.querySelectorAll('#drives li'), function (li) { return li.textContent; })";
    kit_run(*gtk, [&] {
        auto window = shell::create_main_window(bridge, index);
        base::Json shown = eval_until(*window, "var d = document.getElementById('drives');"
                                               "d && d.textContent.indexOf('No external drive found') >= 0 ? " +
                                                   entries + " : null");
        EXPECT_EQ(shown, base::Json::array({"No external drive found. Plug in the dashcam drive, then press Read again."}));
        // Each read shows what the program sees now, in place of what the page showed
        // before: the list is taken once it differs from the one before the press.
        const auto read_again = [&] {
            const std::string before = window->evaluate_js("document.getElementById('drives').textContent").get<std::string>();
            window->evaluate_js("document.getElementById('reload-drives').click()");
            return eval_until(*window, "document.getElementById('drives').textContent !== " + base::json::dump(before) +
                                           " ? " + entries + " : null");
        };
        bridge->plug({"CAM", "USB"});
        EXPECT_EQ(read_again(), base::Json::array({"CAM (/media/CAM, 1 GB free of 8 GB)", "USB (/media/USB, 1 GB free of 8 GB)"}));
        bridge->plug({"USB"});
        EXPECT_EQ(read_again(), base::Json::array({"USB (/media/USB, 1 GB free of 8 GB)"}));
        bridge->plug({});
        EXPECT_EQ(read_again(), base::Json::array({"No external drive found. Plug in the dashcam drive, then press Read again."}));
    });
}

}  // namespace
