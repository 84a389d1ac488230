// The built program, launched as a user launches it: a temporary home folder, the data
// files beside the executable, and every scenario in a network namespace of its own, so
// the machine-wide single-instance port is the scenario's alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "support/kit_display.h"
#include "shell/startup.h"
#include "launch_support.h"

namespace {

namespace fs = std::filesystem;
using namespace launch_support;



// One finished scenario: the script's status, both streams in full, and the diagnostics log as it
// was left.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;  // the diagnostics log afterwards; empty when there is none
    // Kept apart from an empty log so that a test can tell a log that was never created, as
    // AMissingCaBundleEndsBeforeTheLogIsTouched needs, from one with nothing in it.
    bool log_exists = false;
};

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so no scenario runs without a private
        // namespace.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        home_ = testsupport::kit_temp_dir("startup-home");
    }

    fs::path log_path() const { return home_ / ".tavlin" / "startup.log"; }

    // Runs `script` with sh in a new network namespace, with $T the program, $CLOSE the
    // window closer and the home folder as working folder. The script's own status is
    // what `status` reports.
    Outcome scenario(const std::string& script, const std::map<std::string, std::string>& env = {},
                     double timeout = 300) {
        // The program's .tavlin folder lands in the test's own home through HOME, which is where
        // log_path reads it.
        std::vector<std::string> argv = {"env", "HOME=" + home_.string(), "T=" + PROGRAM.string(),
                                         "CLOSE=" + CLOSE_WINDOW.string(),
                                         // Nothing answers here: the update check fails at once.
                                         "TAVLIN_UPDATE_URL=https://127.0.0.1:9/",
                                         // No bus, and none started on demand: a bus daemon
                                         // launched by the window toolkit would outlive the
                                         // scenario holding its output open.
                                         "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        // The caller's variables come after the fixed ones, and env applies its assignments in
        // order, so a caller's entry can replace a fixed one such as TAVLIN_UPDATE_URL.
        for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
        // The watch's variables go into the same environment; after the run, take() must return an
        // empty text, or some launch ended through exit handlers.
        const ExitWatch exits(home_ / "exit-probe");
        for (const std::string& e : exits.env()) argv.push_back(e);
        // The script runs from the home folder, so relative paths such as .tavlin/startup.log
        // resolve there; status 99 means the cd failed.
        argv.insert(argv.end(), {NETNS_RUN.string(), "sh", "-c", END_WHAT_THE_SCRIPT_STARTED + "cd \"$HOME\" || exit 99; " + script});
        base::process::RunOptions options;
        options.timeout_seconds = timeout;
        base::process::RunResult r = base::process::run(argv, options);
        // A timeout counts as a failure, but the outcome is still returned so that the test's own
        // expectations can show what the run got to.
        if (r.timed_out) ADD_FAILURE() << "the scenario did not end within " << timeout << " s and was killed";
        // Status 77 is taken as the runner's sign that no private namespace could be made, and it
        // fails the test rather than skipping it.
        if (r.exit_code == 77) {
            ADD_FAILURE() << "no private network namespace: " << r.err;
        }
        EXPECT_EQ(exits.take(), "") << "a launch ended through exit handlers, not at once through "
                                       "core::exit_status::end_now";
        Outcome o{r.exit_code, r.out, r.err, "", false};
        // The log fields stay empty and false unless the file can be read.
        if (auto text = base::files::try_read_all(log_path())) {
            o.log = *text;
            o.log_exists = true;
        }
        return o;
    }

    // The log's messages without their time stamps; continuation lines stay as they are.
    static std::vector<std::string> messages(const std::string& log) {
        // The stamp is a four-digit year, a T between date and time, then two blanks; lines
        // without one, such as traceback lines, are kept whole.
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  )");
        std::vector<std::string> out;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, stamp, ""));
        return out;
    }

    // Whether `wanted` appear in this order among the messages (each matched as a regex).
    static ::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& wanted) {
        // Each pattern must match a whole message (regex_match), so a pattern that only covers the
        // start of a line needs a trailing ".*".
        std::vector<std::string> got = messages(log);
        std::size_t at = 0;
        for (const std::string& w : wanted) {
            std::regex re(w);
            while (at < got.size() && !std::regex_match(got[at], re)) ++at;
            if (at == got.size()) return ::testing::AssertionFailure() << "missing (in order): " << w << "\nlog:\n" << log;
            // Stepping past the matched line keeps two patterns from matching the same message.
            ++at;
        }
        return ::testing::AssertionSuccess();
    }

    fs::path home_;
};

TEST_F(Launch, ApplyUpdateRefusalsEndWithStatusOneAndTheirMessages) {
    // The file exists, so the refusal it draws is about its kind, not the one for a file that is
    // not there.
    base::files::write_replace(home_ / "update.zip", "not an archive");
    struct Case {
        const char* why;
        std::string script;
        std::string err;
        std::string line;
    };
    // The script passes a relative name, but the expected message carries it joined to the working
    // folder, which scenario sets to home_.
    const std::string missing = (home_ / "gone.tar.gz").string();
    const Case cases[] = {
        {"a file that is not there", "$T --apply-update gone.tar.gz",
         "Update failed: Update file not found: " + missing + "\n",
         "--apply-update FAILED: UpdateError\\('Update file not found: " + missing + "'\\)"},
        {"another platform's artifact", "$T --apply-update update.zip",
         "Update failed: update.zip is not a Linux update (expected a .tar.gz file)\n",
         "--apply-update FAILED: UpdateError\\('update.zip is not a Linux update \\(expected a .tar.gz file\\)'\\)"},
        {"only the first option counts", "$T --apply-update gone.tar.gz --apply-update update.zip",
         "Update failed: Update file not found: " + missing + "\n", "--apply-update FAILED: UpdateError.*gone.*"},
        {"an instance runs", HOLD_LOCK + "$T --apply-update update.zip; s=$?; kill $holder; exit $s",
         "Pelmo Desktop is already running. Quit it, then run the update again.\n",
         "--apply-update refused: Pelmo Desktop is already running. Quit it, then run the update again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The log is removed before each case so that in_order sees only this launch's lines;
        // removing a file that is not there is not an error.
        fs::remove(log_path());
        Outcome o = scenario(c.script);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        // Every refusal, the running-instance one included, must come after the start line.
        EXPECT_TRUE(in_order(o.log, {"start argv=\\[.*\\] runtime=\\S+ platform=\\S+ frozen=(True|False)", c.line}));
    }
}

TEST_F(Launch, CallbackLinksAreForwardedOrGiveWayAndNeverLogASecret) {
    struct Case {
        const char* why;
        std::string script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a Google result with nobody listening is lost, and the log says so",
         "$T 'pelmo://app-open#access_token=tok123&state=s1'",
         {"forwarding pelmo://app-open \\(Google sign-in\\) callback to running instance: "
          "pelmo://app-open#access_token=\\*\\*\\*&state=s1",
          "\\[oauth_bridge\\] could not forward the callback to the running instance: no usable port file.*"}},
        {"an Apple result wins over everything else on the line",
         "$T 'pelmo://app-open#state=x' 'signinwithapple://cb?code=c0de%26id_token%3Dsecret2'",
         {"forwarding signinwithapple:// callback to running instance: signinwithapple://cb\\?code=\\*\\*\\*"}},
        {"a duplicate launch gives way",
         HOLD_LOCK + "$T; s=$?; kill $holder; exit $s",
         {"another instance is already running — duplicate launch, exiting"}},
        {"a reset link goes to the running instance, encoded secrets masked too",
         HOLD_LOCK + "$T 'pelmo://app-open?oid%3D77%26resetPassCode%3D99%26username%3Dana'; s=$?; kill $holder; exit $s",
         {"another instance is already running — duplicate launch, exiting",
          "forwarding pelmo://app-open \\(reset-password\\) callback to running instance: "
          "pelmo://app-open\\?oid=\\*\\*\\*&resetPassCode=\\*\\*\\*&username=ana"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(log_path());
        Outcome o = scenario(c.script);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(in_order(o.log, c.lines)) << o.err;
        // Each value is looked for after "=" and after "%3D", so the masked form "=***" passes
        // while a raw value, plain or percent-encoded, fails; the prefix also keeps short values
        // like "77" from matching unrelated text.
        for (const char* secret : {"tok123", "c0de", "secret2", "77", "99"}) {
            EXPECT_EQ(o.log.find(std::string("=") + secret), std::string::npos) << secret;
            EXPECT_EQ(o.log.find(std::string("%3D") + secret), std::string::npos) << secret;
            EXPECT_EQ(o.out.find(std::string("=") + secret), std::string::npos) << secret;
        }
        // No case gets as far as a window: each ends by forwarding or giving way.
        EXPECT_EQ(o.log.find("window created"), std::string::npos);
    }
}

TEST_F(Launch, AnErrorInTheGuardedBlockIsLoggedAndEndsWithStatusOne) {
    // The relay cannot publish its port where a folder stands.
    fs::create_directories(home_ / ".tavlin" / "apple_callback.port");
    // A plain launch, so the failure can come only from the folder in the relay's way.
    Outcome o = scenario("$T");
    EXPECT_EQ(o.status, 1);
    // The traceback must follow the failure line, so the log holds the error's cause and not just
    // its name.
    EXPECT_TRUE(in_order(o.log, {"start argv=.*", "STARTUP FAILED:", "Traceback \\(most recent call last\\):"}));
    EXPECT_NE(o.err.find("Error"), std::string::npos) << o.err;
    EXPECT_EQ(o.log.find("window created"), std::string::npos);
}

TEST_F(Launch, AMissingCaBundleEndsBeforeTheLogIsTouched) {
    // The executable alone, without its data files.
    fs::path lone = home_ / "lone";
    fs::create_directories(lone);
    // A copy, not a link, in a folder without cacert.pem or VERSION beside it.
    fs::copy_file(PROGRAM, lone / "Tavlin");
    Outcome o = scenario("'" + (lone / "Tavlin").string() + "'");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cacert.pem"), std::string::npos) << o.err;
    // No log at all shows that the bundle check comes before the log is first opened.
    EXPECT_FALSE(o.log_exists);
}

TEST_F(Launch, ANormalRunLogsItsStepsAndEndsCleanlyWhenTheWindowCloses) {
    TAVLIN_REQUIRE_DISPLAY();
    // The script waits up to 600 × 0.1 s = 60 s for the page, then closes the window or kills the
    // program; wait makes the program's own status the script's.
    Outcome o = scenario(
        "$T & app=$!; "
        "for i in $(seq 600); do grep -q 'page loaded: ' .tavlin/startup.log 2>/dev/null && break; sleep 0.1; done; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(in_order(o.log, {
                                    "start argv=\\[.*Tavlin'\\] runtime=\\S+ platform=\\S+ frozen=False",
                                    "mime types before pin: .*",
                                    "\\[oauth_bridge\\] callback relay listening on 127\\.0\\.0\\.1:\\d+",
                                    "ui bundle: .*/ui/dist/index\\.html exists=True",
                                    "window created; starting event loop",
                                    "page loaded: http://127\\.0\\.0\\.1:\\d+/index\\.html",
                                    "event loop exited cleanly",
                                }));
}

// The desktop entry registers both URL schemes; a launch by either, as the entry's Exec
// line makes it, reaches the running instance's slot for it.
TEST_F(Launch, CallbacksFromDesktopLaunchesReachTheRunningInstance) {
    TAVLIN_REQUIRE_DISPLAY();
    std::string entry = base::files::read_all(fs::path(TAVLIN_SOURCE_DIR) / "packaging/linux/tavlin.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/signinwithapple;x-scheme-handler/pelmo;"), std::string::npos);
    std::smatch exec;
    // The Exec line must be one word followed by %u; the captured command runs with the build
    // folder first on PATH, so a bare name finds the built program.
    ASSERT_TRUE(std::regex_search(entry, exec, std::regex("\\nExec=(\\S+) %u\\n")));
    std::string launcher = "PATH=\"" + BUILD.string() + ":$PATH\" " + exec[1].str();
    // Both launches must succeed (statuses 3 and 4 tell which did not), then the script waits up
    // to 1200 × 0.1 s = 120 s for two "delivered" lines before closing the window.
    Outcome o = scenario(
        "$T & app=$!; "
        "for i in $(seq 600); do grep -q 'page loaded: ' .tavlin/startup.log 2>/dev/null && break; sleep 0.1; done; " +
        launcher + " 'pelmo://app-open#access_token=tok9&state=st9' || exit 3; " + launcher +
        " 'signinwithapple://callback?code=c7&state=ap1' || exit 4; i=0; "
        "until [ \"$(grep -c 'oauth_bridge\\] delivered' .tavlin/startup.log)\" -ge 2 ]; do "
        "i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.1; done; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(in_order(o.log, {"window created; starting event loop",
                                 "forwarding pelmo://app-open \\(Google sign-in\\) callback to running instance: .*",
                                 "\\[oauth_bridge\\] delivered Google callback: .*state=st9.*",
                                 "forwarding signinwithapple:// callback to running instance: .*",
                                 "\\[oauth_bridge\\] delivered callback: .*signinwithapple://callback\\?code=\\*\\*\\*&state=ap1.*"}));
    // The raw values may appear nowhere in the log, masked lines included.
    EXPECT_EQ(o.log.find("tok9"), std::string::npos);
    EXPECT_EQ(o.log.find("c7"), std::string::npos);
}

TEST(StartupProbes, CommandLineArgumentsAreClassifiedInOrder) {
    using namespace shell::startup;
    using Args = std::vector<std::string>;
    // The option as the last argument has no path after it, so nothing is pending.
    EXPECT_EQ(pending_apply_update_path({"--apply-update"}), std::nullopt);
    // The first occurrence wins, and the next argument is taken as its path even when it looks
    // like an option.
    EXPECT_EQ(pending_apply_update_path({"x", "--apply-update", "--odd", "--apply-update", "b"}), "--odd");
    // The Apple link is found though it is not first, and it is returned as given, with %41 left
    // encoded.
    EXPECT_EQ(pending_apple_callback_url(Args{"pelmo://app-open#a", "signinwithapple://x%41"}), "signinwithapple://x%41");
    // An app-open link keeps the argument as given (what a running instance is sent)
    // beside its normalised form (what decides its kind).
    const auto normalised = [](const std::optional<AppOpenLink>& link) {
        return link ? std::optional<std::string>(link->normalised) : std::nullopt;
    };
    // Three passes find an oid= encoded three levels deep; a fourth level stays hidden.
    const auto reset = pending_reset_password_url({"pelmo://app-open?o%25253Did=1", "pelmo://app-open?oid%25253D7"});
    // Three decoding passes turn "o%25253Did=1" into "o=id=1", which holds no "oid=", so the
    // second argument, "oid=7" after three passes, is the reset link.
    EXPECT_EQ(normalised(reset), "pelmo://app-open?oid=7");
    EXPECT_EQ(reset->received, "pelmo://app-open?oid%25253D7");
    // With four levels, three passes leave "oid%3D7", so no "oid=" is seen and the link counts as
    // a Google callback instead.
    EXPECT_EQ(normalised(pending_google_callback_url({"pelmo://app-open?oid%2525253D7"})), "pelmo://app-open?oid%3D7");
    // "oid=" as the end of a longer name still counts.
    EXPECT_EQ(normalised(pending_reset_password_url({"pelmo://app-open?void=1"})), "pelmo://app-open?void=1");
    // Once "void=1" counts as a reset link, it is no longer a Google callback.
    EXPECT_EQ(normalised(pending_google_callback_url({"pelmo://app-open?void=1"})), std::nullopt);
    // The prefix is tested on the argument as given, before normalising.
    EXPECT_EQ(normalised(pending_google_callback_url({"pelmo%3A//app-open#state=1"})), std::nullopt);
}

}  // namespace
