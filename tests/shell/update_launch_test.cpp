// The built program launched against an update channel of the scenario's own (a loopback
// HTTPS server inside its network namespace, trusted by the copy of the program beside
// which it writes its CA): a slow channel cannot hold the main window back, a reset-link
// launch asks the channel nothing, and what ends a launch on the display or the VERSION
// file is said, or does not end it.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "support/kit_display.h"
#include "launch_support.h"

namespace {

namespace fs = std::filesystem;
using namespace launch_support;

const fs::path UPDATE_SERVER = BUILD / "tests" / "update_server";
const fs::path KEYED_PROGRAM = BUILD / "tests" / "keyed_tavlin";

// Shell pieces of the scenarios. $APP is the program's copy, $SERVER the update channel.
// Waits (at most $1 seconds) for the update channel's URL.
const std::string START_SERVER_FN =
    "start_server() { $SERVER app/cacert.pem srv \"$1\" & srv=$!; i=0; "
    "while [ ! -s srv/url ]; do i=$((i+1)); [ $i -gt 400 ] && exit 90; sleep 0.05; done; }; ";
// Waits until the log says the main window exists, at most $1 seconds, and writes how long
// that took since $start (milliseconds) to the file $2 (default `elapsed`).
const std::string WAIT_WINDOW_FN =
    "wait_window() { until grep -q 'window created; starting event loop' .tavlin/startup.log 2>/dev/null; do "
    "[ $(( ($(date +%s%N) - start) / 1000000000 )) -ge \"$1\" ] && return 1; sleep 0.01; done; "
    "echo $(( ($(date +%s%N) - start) / 1000000 )) > \"${2:-elapsed}\"; }; ";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;
};

class UpdateLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        TAVLIN_REQUIRE_DISPLAY();
        home_ = testsupport::kit_temp_dir("update-launch");
        // The program's copy with its data files: its own folder is where it looks first,
        // so the CA bundle and VERSION written here are the ones it reads.
        const fs::path app = home_ / "app";
        fs::create_directories(app);
        fs::copy_file(PROGRAM, app / "Tavlin");
        fs::copy_file(BUILD / "cacert.pem", app / "cacert.pem");
        base::files::write_replace(app / "VERSION", "1.0.0\n");
        fs::create_directory_symlink(BUILD / "ui", app / "ui");
        if (fs::exists(BUILD / "packaging")) fs::create_directory_symlink(BUILD / "packaging", app / "packaging");
    }

    fs::path app() const { return home_ / "app"; }
    std::string file(const std::string& name) const { return base::files::try_read_all(home_ / name).value_or(""); }

    // Runs `script` with sh in a network namespace of its own, the home folder as working
    // folder; `resolv_conf`, a file in the home folder, stands for /etc/resolv.conf there.
    Outcome scenario(const std::string& script, double timeout = 150, const std::string& resolv_conf = "") const {
        std::vector<std::string> argv = {"env",
                                         "HOME=" + home_.string(),
                                         "APP=" + (app() / "Tavlin").string(),
                                         "CLOSE=" + CLOSE_WINDOW.string(),
                                         "SERVER=" + UPDATE_SERVER.string(),
                                         "TAVLIN_UPDATE_URL=https://127.0.0.1:9/",
                                         "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        const ExitWatch exits(home_ / "exit-probe");
        for (const std::string& e : exits.env()) argv.push_back(e);
        argv.push_back(NETNS_RUN.string());
        if (!resolv_conf.empty()) argv.insert(argv.end(), {"--resolv-conf", (home_ / resolv_conf).string()});
        argv.insert(argv.end(), {"sh", "-c", END_WHAT_THE_SCRIPT_STARTED + "cd \"$HOME\" || exit 99; " + START_SERVER_FN + WAIT_WINDOW_FN + script});
        base::process::RunOptions options;
        options.timeout_seconds = timeout;
        const base::process::RunResult r = base::process::run(argv, options);
        if (r.exit_code == 77) ADD_FAILURE() << "no private network namespace: " << r.err;
        EXPECT_EQ(exits.take(), "") << "a launch ended through exit handlers, not at once through "
                                       "core::exit_status::end_now";
        return {r.exit_code, r.out, r.err, file(".tavlin/startup.log")};
    }

    fs::path home_;
};

TEST_F(UpdateLaunch, AServerDrippingHeadersCannotHoldTheMainWindowBack) {
    // The same launch twice: against a channel that answers at once (what start-up costs
    // on this machine now, the check included), then against one that sends a header line
    // a second for a minute.
    const std::string launch =
        "start=$(date +%s%N); TAVLIN_UPDATE_URL=$(cat srv/url) $APP & app=$!; wait_window 90 \"$1\" || kill $app; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app; s=$?; kill $srv; wait $srv; return $s; ";
    const Outcome o = scenario("launch() { " + launch + "}; start_server missing; launch quick || exit 95; "
                               "rm -rf srv .tavlin; start_server drip; launch drip");
    EXPECT_EQ(o.status, 0) << o.err << o.log;
    const std::string quick = file("quick"), drip = file("drip");
    ASSERT_FALSE(quick.empty()) << "no main window in 90 s against a channel that answers at once";
    ASSERT_FALSE(drip.empty()) << "no main window in 90 s against the dripping channel";
    const long quick_ms = std::stol(quick), drip_ms = std::stol(drip);
    std::cout << "main window after " << drip_ms << " ms against a channel dripping a header line a second ("
              << quick_ms << " ms against one that answers at once)\n";
    RecordProperty("window_ms_dripping", static_cast<int>(drip_ms));
    RecordProperty("window_ms_quick", static_cast<int>(quick_ms));
    // The channel may cost the launch its two-second budget and not the minute it drips
    // for. What the launch spends besides (loading the program, opening the window) is
    // this machine's and grows under load, so it is measured rather than assumed, and the
    // margin is wide: this guards that the channel cannot hold the launch, not the figure
    // (about 2.6 s on an idle machine), which the printed line reports.
    EXPECT_LT(drip_ms, quick_ms + 2000 + 15000);
    // The check did reach the dripping channel, and gave up on it.
    EXPECT_EQ(file("srv/requests"), "/tavlin-manifest.json\n");
    EXPECT_NE(o.log.find("[updater] update check failed, launching installed version: TimeoutError('timed out')"),
              std::string::npos)
        << o.log;
}

TEST_F(UpdateLaunch, AResolverThatNeverAnswersCannotHoldTheMainWindowBack) {
    // A firewall that drops DNS, a dead VPN resolver: queries go out and nothing ever comes
    // back. The system's resolver would wait 30 s three times over.
    base::files::write_replace(home_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
    const std::string silent_resolver =
        R"(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); )"
        R"(s.bind(("127.0.0.1", 53)); open("dns-ready", "w").close(); )"
        R"([open("dns-asked", "a").write("query\n") for _ in iter(lambda: s.recv(4096), None)]' & dns=$!; )"
        "i=0; while [ ! -e dns-ready ]; do i=$((i+1)); [ $i -gt 400 ] && exit 96; sleep 0.05; done; ";
    // The same launch twice: against a channel that answers at once, then against a
    // channel whose host name the resolver never answers for.
    const std::string launch =
        "start=$(date +%s%N); TAVLIN_UPDATE_URL=$2 $APP & app=$!; wait_window 60 \"$1\" || kill $app; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app; ";
    const Outcome o = scenario("launch() { " + launch + "}; start_server missing; launch quick $(cat srv/url) || exit 95; "
                               "kill $srv; wait $srv; rm -rf .tavlin; " + silent_resolver +
                               "launch silent https://updates.tavlin.test; s=$?; kill $dns; exit $s",
                               150, "resolv.conf");
    EXPECT_EQ(o.status, 0) << o.err << o.log;
    const std::string quick = file("quick"), silent = file("silent");
    ASSERT_FALSE(quick.empty()) << "no main window in 60 s against a channel that answers at once";
    ASSERT_FALSE(silent.empty()) << "no main window in 60 s against a resolver that never answers";
    const long quick_ms = std::stol(quick), silent_ms = std::stol(silent);
    std::cout << "main window after " << silent_ms << " ms against a resolver that never answers (" << quick_ms
              << " ms against a channel that answers at once)\n";
    RecordProperty("window_ms_silent_resolver", static_cast<int>(silent_ms));
    RecordProperty("window_ms_quick", static_cast<int>(quick_ms));
    // As for the dripping channel: the check's two-second budget, and a margin wide enough
    // for a loaded machine, far below the 90 s the resolver would hold a launch for.
    EXPECT_LT(silent_ms, quick_ms + 2000 + 15000);
    // The name did go to the silent resolver, and the check gave up on it.
    EXPECT_NE(file("dns-asked"), "");
    EXPECT_NE(o.log.find("[updater] update check failed, launching installed version: TimeoutError('timed out')"),
              std::string::npos)
        << o.log;
}

TEST_F(UpdateLaunch, AKeylessBuildSaysTheOfferWasRefusedNotThatItIsCurrent) {
    // The program as built from the tree has no manifest key: a signed offer of another
    // version is refused, and that says nothing of which version is current.
    const Outcome o = scenario(
        "start_server offer; start=$(date +%s%N); TAVLIN_UPDATE_URL=$(cat srv/url) $APP & app=$!; "
        "wait_window 60 || exit 91; $CLOSE $app 'Pelmo Desktop' || kill $app; wait $app; s=$?; kill $srv; wait $srv; exit $s");
    EXPECT_EQ(o.status, 0) << o.err << o.log;
    EXPECT_EQ(file("srv/requests"), "/tavlin-manifest.json\n/tavlin-manifest.json.sig\n");
    EXPECT_NE(o.log.find("[updater] this build has no update manifest key (TAVLIN_MANIFEST_PUBKEY) \u2014 refusing every "
                         "update\n"),
              std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("[updater] update manifest refused, launching installed version\n"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("is current"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("window created; starting event loop"), std::string::npos) << o.log;
}

TEST_F(UpdateLaunch, AResetLinkLaunchAsksTheUpdateChannelNothing) {
    // The same channel, first for a plain launch: the check asks for the manifest ...
    const std::string launch =
        "start_server missing; start=$(date +%s%N); "
        "TAVLIN_UPDATE_URL=$(cat srv/url) $APP \"$@\" & app=$!; wait_window 60 || exit 91; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app; s=$?; kill $srv; wait $srv; exit $s";
    Outcome plain = scenario("set --; " + launch);
    EXPECT_EQ(plain.status, 0) << plain.err << plain.log;
    EXPECT_EQ(file("srv/requests"), "/tavlin-manifest.json\n");

    // ... a launch by a reset link runs no check at all, and says nothing of skipping it.
    fs::remove_all(home_ / "srv");
    fs::remove_all(home_ / ".tavlin");
    Outcome reset = scenario("set -- 'pelmo://app-open?oid=5&resetPassCode=6&username=u'; " + launch);
    EXPECT_EQ(reset.status, 0) << reset.err << reset.log;
    EXPECT_NE(reset.log.find("pre-delivering pelmo://app-open (reset-password) callback"), std::string::npos)
        << reset.log;
    EXPECT_NE(reset.log.find("window created; starting event loop"), std::string::npos) << reset.log;
    EXPECT_TRUE(fs::exists(home_ / "srv" / "requests"));
    EXPECT_EQ(file("srv/requests"), "");
    EXPECT_EQ(reset.log.find("[updater] "), std::string::npos) << reset.log;
    EXPECT_EQ(reset.log.find("skipping update check"), std::string::npos) << reset.log;
}

TEST_F(UpdateLaunch, ADisplayThatGoesAwayIsSaidOnStandardErrorAndInTheLog) {
    // A display of the scenario's own, so ending it touches no other test's windows.
    const Outcome o = scenario(
        "Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>xdisp 2>/dev/null & xvfb=$!; i=0; "
        "while [ ! -s xdisp ]; do i=$((i+1)); [ $i -gt 400 ] && exit 92; sleep 0.05; done; "
        "start=$(date +%s%N); DISPLAY=:$(cat xdisp) $APP 2>app.err & app=$!; wait_window 60 || exit 93; "
        "kill -9 $xvfb; wait $app; s=$?; exit $s");
    EXPECT_EQ(o.status, 1) << o.err << o.log;
    const std::regex said("the connection to the display :\\d+ was lost — exiting\n");
    EXPECT_TRUE(std::regex_search(file("app.err"), said)) << file("app.err");
    EXPECT_TRUE(std::regex_search(o.log, std::regex("\\d\\d  the connection to the display :\\d+ was lost — exiting\n")))
        << o.log;
}

TEST_F(UpdateLaunch, ADisplayLostUnderTheUpdatesProgressWindowIsSaidToo) {
    // The update runs a GUI loop of its own, before the start-up's: the program pinning
    // the key the channel signs with takes the update road, and its display goes away
    // while the artifact still trickles in.
    fs::remove(app() / "Tavlin");
    fs::copy_file(KEYED_PROGRAM, app() / "Tavlin");
    const Outcome o = scenario(
        "Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>xdisp 2>/dev/null & xvfb=$!; i=0; "
        "while [ ! -s xdisp ]; do i=$((i+1)); [ $i -gt 400 ] && exit 92; sleep 0.05; done; "
        "start_server offer; DISPLAY=:$(cat xdisp) TAVLIN_UPDATE_URL=$(cat srv/url) $APP 2>app.err & app=$!; i=0; "
        "until grep -q Tavlin-2.0.0 srv/requests; do i=$((i+1)); [ $i -gt 1200 ] && { kill $app; exit 93; }; "
        "sleep 0.05; done; "
        "kill -9 $xvfb; wait $app; s=$?; kill $srv; wait $srv; exit $s");
    EXPECT_EQ(o.status, 1) << o.err << o.log;
    EXPECT_NE(o.log.find("[updater] update available: v1.0.0 -> v2.0.0\n"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("window created; starting event loop"), std::string::npos) << o.log;
    const std::regex said("the connection to the display :\\d+ was lost — exiting\n");
    EXPECT_TRUE(std::regex_search(file("app.err"), said)) << file("app.err");
    EXPECT_TRUE(std::regex_search(o.log, std::regex("\\d\\d  the connection to the display :\\d+ was lost — exiting\n")))
        << o.log;
}

TEST_F(UpdateLaunch, AnOversizedVersionFileIsNoVersion) {
    // 20 MB: no version, and nothing to put in the window title.
    base::files::write_replace(app() / "VERSION", std::string(20 << 20, '7'));
    const Outcome o = scenario(
        "start=$(date +%s%N); $APP & app=$!; wait_window 60 || exit 94; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app");
    EXPECT_EQ(o.status, 0) << o.err << o.log;
    EXPECT_NE(o.log.find("no bundled VERSION file — skipping update check"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("window created; starting event loop"), std::string::npos) << o.log;
}

}  // namespace
