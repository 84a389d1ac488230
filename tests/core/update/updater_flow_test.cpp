// The launch-time update decision and its GUI flow: every rung that ends without an
// update, the update that fails back to the main window, and the one that hands over to
// the swap and relaunch, on the headless kit and once on WebKitGTK.
#include <atomic>
#include <thread>

#include "support/kit_display.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;
namespace in = core::update::updater::detail;

// A window that records the scripts it is asked to run.
class ScriptRecorder : public kit::Window {
public:
    std::string title() const override { return "recorder"; }
    bool visible() const override { return true; }
    bool closed() const override { return false; }
    void show() override {}
    void restore() override {}
    void destroy() override {}
    base::Json evaluate_js(std::string_view script) override {
        scripts.emplace_back(script);
        if (fail) throw base::RuntimeError("page gone");
        return nullptr;
    }
    std::string get_current_url() override { return "about:blank"; }
    void on_loaded(Handler) override {}
    void on_closed(Handler) override {}
    std::vector<std::string> scripts;
    bool fail = false;
};

TEST(UpdateProgress, PercentIsTruncatedAndAFailingPageIsIgnored) {
    ScriptRecorder w;
    const std::pair<std::int64_t, std::int64_t> calls[] = {{0, 1000}, {1, 3}, {999, 1000}, {1000, 1000}, {5, 0},
                                                           {2147483648LL, 2147483648LL}};
    for (const auto& [done, total] : calls) in::report(w, done, total);
    EXPECT_EQ(w.scripts, (std::vector<std::string>{"setProgress(0)", "setProgress(33)", "setProgress(99)",
                                                   "setProgress(100)", "setProgress(0)", "setProgress(100)"}));
    w.fail = true;
    EXPECT_NO_THROW(in::report(w, 1, 2));
}

TEST(UpdateProgress, PageHasTheBarTheTextAndSetProgress) {
    const std::string_view html = in::PROGRESS_HTML;
    EXPECT_EQ(html.substr(0, 16), "\n<!doctype html>");
    for (const char* part : {"<meta charset=\"utf-8\">", "Updating Pelmo Desktop\u2026", "id=\"bar\"", "id=\"fill\"",
                             "id=\"pct\"", ">starting<", "function setProgress(p)", "#4ade80", "#1a1a1a"})
        EXPECT_NE(html.find(part), std::string_view::npos) << part;
}

// A published 2.0.0 for linux on the loopback server, a 1.0.0 installation in a temporary
// folder, and the headless kit.
class LaunchFlow : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        url_env_.emplace("TAVLIN_UPDATE_URL", server_.url());
        key_.emplace();
        install_ = root_ / "apps" / "Tavlin";
        write_file(install_ / "Tavlin", "#!/bin/sh\n");
        write_file(install_ / "VERSION", "1.0.0");
        core::update::change_seams([&](auto& s) { s.executable = install_ / "Tavlin"; });
        core::update::change_seams([&](auto& s) { s.exit = [this](int status) { on_exit(status); }; });
        kit_ = kit::make_headless_kit();
        kit::set_current(kit_);
    }
    void TearDown() override {
        kit::set_current(nullptr);
        key_.reset();
        url_env_.reset();
        UpdaterTest::TearDown();
    }

    // What the process exit does in these tests: note it, close every window so the loop
    // (if one runs) ends.
    virtual void on_exit(int status) {
        exits_.push_back(status);
        if (exits_.size() == 1) record_at_exit_ = read_file(data_dir() / "last_update.json");
        for (auto& w : kit::current().windows()) w->destroy();
    }

    // Publishes a manifest offering `artifact` (its real hash unless `sha256` is given).
    void offer(const std::string& artifact_bytes, std::optional<std::string> sha256 = {}, std::string version = "2.0.0") {
        const Json manifest = {
            {"sequence", 1},
            {"platforms",
             {{"linux",
               {{"version", version},
                {"file", "Tavlin-2.0.0.tar.gz"},
                {"sha256", sha256 ? *sha256 : base::hash::sha256_hex(artifact_bytes)},
                {"size", artifact_bytes.size()}}}}}};
        server_.answer("/tavlin-manifest.json", manifest.dump());
        server_.answer("/tavlin-manifest.json.sig", sign(manifest.dump()));
        server_.answer("/Tavlin-2.0.0.tar.gz", artifact_bytes);
    }

    // The main-window factory as the start-up passes it.
    up::WindowFactory factory() {
        return [this](bool hidden) {
            factory_calls_.push_back(hidden);
            windows_before_main_.clear();
            for (auto& w : kit::current().windows()) windows_before_main_.push_back(w->title());
            kit::WindowOptions o;
            o.title = MAIN_TITLE;
            o.html = "<!doctype html><p>main</p>";
            o.hidden = hidden;
            main_ = kit::current().create_window(o);
            return main_;
        };
    }

    // Runs the ladder; "returned" or "exit N" (the loop ended and the process would exit).
    std::string run() {
        try {
            up::run_if_needed("1.0.0", factory());
        } catch (const in::ProcessExit& e) {
            return "exit " + std::to_string(e.status);
        }
        return "returned";
    }

    // Watcher threads: the update's GUI loop runs until its last window closes, so a
    // watcher that gives up closes them all and says what it waited for.
    void close_every_window() {
        for (auto& w : kit_->windows()) w->destroy();
    }
    void close_main_window_once_shown(double seconds) {
        std::shared_ptr<kit::Window> shown;
        const bool seen = testsupport::wait_until(
            [&] {
                for (auto& w : kit_->windows())
                    if (w->title() == MAIN_TITLE && w->visible()) shown = w;
                return shown != nullptr;
            },
            seconds);
        if (!seen) {
            ADD_FAILURE() << "the main window was not shown within " << seconds << " s of the start\n" << log_text();
            close_every_window();
            return;
        }
        shown->destroy();
    }

    bool log_has(const std::string& line) const { return log_text().find("[updater] " + line + "\n") != std::string::npos; }

    static constexpr const char* MAIN_TITLE = "Pelmo Desktop (DEV)";
    UpdateServer server_;
    std::optional<ScopedEnv> url_env_;
    std::optional<updater_test::TestKeyScope> key_;
    std::shared_ptr<kit::Kit> kit_;
    fs::path install_;
    std::vector<int> exits_;
    std::vector<bool> factory_calls_;
    std::vector<std::string> windows_before_main_;  // open when the factory was called
    std::shared_ptr<kit::Window> main_;
    std::string record_at_exit_;
};

TEST_F(LaunchFlow, RungsThatEndWithoutAnUpdateReturnToTheStartUp) {
    // Nothing offered but the running version: current. A record of this very version is
    // settled (deleted) first.
    write_file(data_dir() / "last_update.json", R"({"sha256": "aa", "version": "1.0.0", "from": "0.9"})");
    offer("x", std::nullopt, "1.0.0");
    EXPECT_EQ(run(), "returned");
    EXPECT_TRUE(log_has("v1.0.0 is current"));
    EXPECT_FALSE(fs::exists(data_dir() / "last_update.json"));

    // The channel cannot be reached as configured: logged, the launch goes on.
    server_.missing("/tavlin-manifest.json");
    EXPECT_EQ(run(), "returned");
    EXPECT_TRUE(log_has("update check failed, launching installed version: HTTPError('HTTP Error 404: Not Found')"));

    // An installation that cannot replace itself never asks the channel.
    const auto asked = server_.requests().size();
    core::update::change_seams([&](auto& s) { s.writable = [](const fs::path&) { return false; }; });
    EXPECT_EQ(run(), "returned");
    EXPECT_TRUE(log_has("self-update unavailable (" + (root_ / "apps").string() + " is not writable) \u2014 launching normally"));
    EXPECT_EQ(server_.requests().size(), asked);
    core::update::change_seams([&](auto& s) { s.writable = {}; });

    // The same artifact applied from this version before, yet still 1.0.0: refused.
    const std::string artifact = "artifact";
    const std::string hash = base::hash::sha256_hex(artifact);
    const std::string record = R"({"sha256": ")" + hash + R"(", "version": "1.5.0", "from": "1.0.0"})";
    write_file(data_dir() / "last_update.json", record);
    offer(artifact);
    EXPECT_EQ(run(), "returned");
    EXPECT_TRUE(log_has("REFUSING to re-apply " + hash.substr(0, 12) +
                        "\u2026 \u2014 already applied, yet this build is still v1.0.0 while the manifest claims "
                        "v2.0.0. The published artifact does not contain the version the manifest advertises; "
                        "re-publish it. Launching normally."));
    EXPECT_EQ(read_file(data_dir() / "last_update.json"), record);
    for (const auto& path : server_.paths()) EXPECT_NE(path, "/Tavlin-2.0.0.tar.gz");

    EXPECT_TRUE(factory_calls_.empty());
    EXPECT_TRUE(kit_->windows().empty());
    EXPECT_TRUE(exits_.empty());
}

// Every offer the check refuses ends the launch's ladder as a refusal, never as "current":
// a signature that cannot be fetched or decoded as much as one that does not verify.
TEST_F(LaunchFlow, ARefusedManifestIsSaidAsRefusedWhateverRefusedIt) {
    const auto manifest = [](Json sequence, Json size) {
        return Json{{"sequence", sequence},
                    {"platforms",
                     {{"linux",
                       {{"version", "2.0.0"}, {"file", "Tavlin-2.0.0.tar.gz"}, {"sha256", "ab"}, {"size", size}}}}}}
            .dump();
    };
    const std::string good = manifest(1, 10);
    const struct {
        const char* why;
        std::string manifest;
        std::optional<std::string> signature;  // nothing: the .sig answers 404
    } rows[] = {
        {"signature missing (404)", good, std::nullopt},
        {"signature not base64", good, "not base64!"},
        {"signature of other bytes", good, sign(good + "\n")},
        {"sequence missing", manifest(nullptr, 10), sign(manifest(nullptr, 10))},
        {"size over the limit", manifest(2, 2147483649LL), sign(manifest(2, 2147483649LL))},
        {"sequence below the one accepted above", good, sign(good)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove(data_dir() / "startup.log");
        server_.serve_manifest(row.manifest, row.signature);
        EXPECT_EQ(run(), "returned");
        EXPECT_TRUE(log_has("update manifest refused, launching installed version")) << log_text();
        EXPECT_EQ(log_text().find("is current"), std::string::npos) << log_text();
    }
    EXPECT_TRUE(factory_calls_.empty());
}

TEST_F(LaunchFlow, FailedDownloadShowsTheHiddenMainWindowAndForgetsTheAttempt) {
    // An earlier record with an empty hash never stops an offer, nor does the same artifact
    // applied from another version; a broken record file is no record.
    const std::string zeros(64, '0');
    for (const std::string& record : {std::string(R"({"sha256": "", "version": "2.0.0", "from": "1.0.0"})"),
                                     R"({"sha256": ")" + zeros + R"(", "version": "2.0.0", "from": "0.9.0"})",
                                     std::string("[1, 2]"), std::string("{broken")}) {
        SCOPED_TRACE(record);
        write_file(data_dir() / "last_update.json", record);
        offer("the artifact", zeros);  // a hash it does not have
        // Once the worker gave up, the main window is shown; the user closes it.
        std::thread watcher([&] { close_main_window_once_shown(60); });
        EXPECT_EQ(run(), "exit 0");
        watcher.join();
        // The progress window came first, so it is the first open window while it lasts.
        EXPECT_EQ(windows_before_main_, (std::vector<std::string>{"Updating Pelmo Desktop"}));
        EXPECT_EQ(factory_calls_.back(), true);  // built hidden
        EXPECT_TRUE(log_has("update available: v1.0.0 -> v2.0.0"));
        EXPECT_NE(log_text().find("[updater] update FAILED, launching installed version: UpdateError('SHA-256 "
                                  "mismatch: expected " + std::string(64, '0')),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(data_dir() / "last_update.json"));
        EXPECT_FALSE(fs::exists(data_dir() / "updates" / "Tavlin-2.0.0.tar.gz.part"));
        EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0");
    }
}

// A published artifact that the apply refuses is offered again at every start, since the
// failed attempt is forgotten: each start must leave the installation's folder as it was,
// and clear what a killed earlier apply left there.
TEST_F(LaunchFlow, StartsAgainstARefusedArtifactLeaveNothingBesideTheInstallation) {
    const fs::path stage = root_ / "stage";
    write_file(stage / "Other" / "Tavlin", "#!/bin/sh\n");
    const fs::path archive = root_ / "a.tar.gz";
    ASSERT_EQ(base::process::run({"tar", "-czf", archive.string(), "-C", stage.string(), "Other"}).exit_code, 0);
    offer(read_file(archive));
    write_file(install_.parent_path() / "pelmo-update-Kild01" / "Tavlin" / "VERSION", "2.0.0");
    mark_update_folder(install_.parent_path() / "pelmo-update-Kild01");
    for (int start = 1; start <= 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::thread watcher([&] { close_main_window_once_shown(60); });
        EXPECT_EQ(run(), "exit 0");
        watcher.join();
        in::wait_for_leftover_sweep();
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(install_.parent_path())) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"Tavlin"});
        EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0");
    }
    EXPECT_NE(log_text().find("update FAILED, launching installed version: UpdateError('Tavlin-2.0.0.tar.gz does not "
                              "contain a Tavlin/ directory')"),
              std::string::npos)
        << log_text();
}

// However large what an earlier update left, the start does not wait for its removal: the
// ladder returns while the removal still runs, and the removal still finishes.
TEST_F(LaunchFlow, ALargeLeftoverIsRemovedBesideTheStartNotBeforeIt) {
    const fs::path leftover = install_.parent_path() / "pelmo-update-Big001";
    const std::string mark(in::UPDATE_FOLDER_MARK);
    offer("x", std::nullopt, "1.0.0");
    bool returned_first = false;
    // The removal of 50,000 files takes far longer than the rest of the ladder against a
    // channel that answers at once; a machine that stalls the ladder long enough to let the
    // removal finish first is given two more tries.
    for (int attempt = 1; attempt <= 3 && !returned_first; ++attempt) {
        for (int d = 0; d < 50; ++d)
            for (int f = 0; f < 1000; ++f)
                write_file(leftover / "Tavlin" / std::to_string(d) / std::to_string(f), "");
        mark_update_folder(leftover);
        EXPECT_EQ(run(), "returned");
        returned_first = fs::exists(leftover / mark);
        in::wait_for_leftover_sweep();
        EXPECT_FALSE(fs::exists(leftover)) << log_text();
    }
    EXPECT_TRUE(returned_first) << "the start waited for the removal three times";
    EXPECT_TRUE(log_has("v1.0.0 is current"));
    EXPECT_TRUE(log_has("removed what an earlier update left: " + leftover.string()));
}

TEST_F(LaunchFlow, VerifiedUpdateIsRecordedAppliedAndRelaunched) {
    const fs::path stage = root_ / "stage";
    const fs::path marker = root_ / "relaunched";
    write_file(stage / "Tavlin" / "Tavlin", "#!/bin/sh\necho \"$(cat \"$(dirname \"$0\")/VERSION\")\" > " +
                                                in::shell_quote(marker.string()) + "\n");
    fs::permissions(stage / "Tavlin" / "Tavlin", fs::perms::owner_all);
    write_file(stage / "Tavlin" / "VERSION", "2.0.0");
    const fs::path archive = root_ / "a.tar.gz";
    ASSERT_EQ(base::process::run({"tar", "-czf", archive.string(), "-C", stage.string(), "Tavlin"}).exit_code, 0);
    const std::string bytes = read_file(archive);
    offer(bytes);

    EXPECT_EQ(run(), "exit 0");
    ASSERT_FALSE(exits_.empty());
    EXPECT_EQ(exits_[0], 0);
    // At the hand-off the record names what is being applied and from which version.
    EXPECT_EQ(record_at_exit_, R"({"sha256": ")" + base::hash::sha256_hex(bytes) +
                                   R"(", "version": "2.0.0", "from": "1.0.0"})");
    ASSERT_TRUE(wait_until_exists(marker, 60.0)) << log_text();
    EXPECT_EQ(read_file(marker), "2.0.0\n");
    EXPECT_EQ(read_file(install_ / "VERSION"), "2.0.0");
    EXPECT_TRUE(log_has("downloaded Tavlin-2.0.0.tar.gz (" + std::to_string(bytes.size()) + " bytes, hash verified)"));

    // The relaunched 2.0.0 settles the record on its first rung.
    exits_.clear();
    write_file(data_dir() / "last_update.json", record_at_exit_);
    server_.missing("/tavlin-manifest.json");
    up::run_if_needed("2.0.0", factory());
    EXPECT_FALSE(fs::exists(data_dir() / "last_update.json"));
}

// The same failure on WebKitGTK: a frameless progress page that really shows the bar
// moving, then the main window in its place. The artifact's body waits on what the page
// shows, not on the clock: it starts once the page has loaded (so the first progress
// report finds it), and goes past its first megabyte once the page shows a percentage.
TEST_F(LaunchFlow, OnWebKitGtkTheProgressPageMovesAndTheMainWindowTakesOver) {
    TAVLIN_REQUIRE_DISPLAY();
    kit_ = kit::make_gtk_kit();
    kit::set_current(kit_);
    const std::string artifact(3 * 1048576, 'a');
    offer(artifact, std::string(64, 'f'));
    {
        test_support::Answer paced;
        paced.body = artifact;
        paced.body_holds = {0, 1536 * 1024};
        server_.answer("/Tavlin-2.0.0.tar.gz", paced);
    }
    // Each wait stays well inside the download's own wait without progress (a minute).
    constexpr double PAGE_WAIT = 45;
    std::string pct_seen, first_title;
    std::thread watcher([&] {
        // Whatever ends the watch early lets the download run out and closes the windows,
        // so the update's loop ends.
        auto give_up = [&](const std::string& what) {
            ADD_FAILURE() << what << "\n" << log_text();
            server_.release();
            server_.release();
            close_every_window();
        };
        if (!testsupport::wait_until([&] { return kit_->windows().size() == 2; }, 120))
            return give_up("the progress and the main window did not both open within 120 s");
        auto ws = kit_->windows();
        first_title = ws[0]->title();
        auto progress = ws[0];
        auto page_says = [&](const std::string& expression) -> std::string {
            try {
                auto v = progress->evaluate_js(expression);
                return v.is_string() ? v.get<std::string>() : "";
            } catch (const std::exception&) {
                return "";
            }
        };
        if (!testsupport::wait_until([&] { return page_says("typeof setProgress") == "function"; }, PAGE_WAIT))
            return give_up("the progress page did not load within " + std::to_string(int(PAGE_WAIT)) + " s");
        server_.release();
        if (!testsupport::wait_until(
                [&] {
                    const std::string pct = page_says("document.getElementById('pct').textContent");
                    if (!pct.empty() && pct.back() == '%') pct_seen = pct;
                    return !pct_seen.empty();
                },
                PAGE_WAIT))
            return give_up("the progress page showed no percentage within " + std::to_string(int(PAGE_WAIT)) +
                           " s of the download's first megabyte");
        server_.release();
        close_main_window_once_shown(120);
    });
    EXPECT_EQ(run(), "exit 0");
    watcher.join();
    EXPECT_EQ(first_title, "Updating Pelmo Desktop");
    EXPECT_FALSE(pct_seen.empty());
    EXPECT_NE(log_text().find("update FAILED, launching installed version: UpdateError('SHA-256 mismatch"),
              std::string::npos);
}

}  // namespace
