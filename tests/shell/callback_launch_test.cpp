// The built program launched with sign-in and reset links, as the system launches it:
// the lines only a launch writes (the start line, the forwarding lines, the pre-delivery
// of a reset link) and the lines a running instance writes when second launches forward
// links to it never show a piece of a secret, in the log or on a standard stream, and a
// launch that forwards never hangs on what it finds at the port file's path.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "support/kit_display.h"
#include "support/secret_table.h"
#include "launch_support.h"

namespace {

namespace fs = std::filesystem;
using namespace launch_support;
namespace secrets = testsupport::secrets;



struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;
    double seconds = 0;
};

class CallbackLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        home_ = testsupport::kit_temp_dir("callback-launch");
    }

    // Writes one line per text to `name` in the home folder.
    void write_lines(const std::string& name, const std::vector<std::string>& lines) const {
        std::ofstream file(home_ / name);
        for (const std::string& line : lines) file << line << '\n';
    }

    // Runs `script` with sh in a network namespace of its own, $T the program, $CLOSE the
    // window closer, the home folder as working folder and, unless `display`, no display
    // (a first launch then ends where it would open its window). `timeout` only stops a
    // scenario that hangs; it stays below ctest's own limit for these tests.
    Outcome scenario(const std::string& script, double timeout = 280, bool display = false) const {
        std::vector<std::string> argv = {"env"};
        if (!display) argv.insert(argv.end(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
        argv.insert(argv.end(), {"HOME=" + home_.string(), "T=" + PROGRAM.string(), "CLOSE=" + CLOSE_WINDOW.string(),
                                 "TAVLIN_UPDATE_URL=https://127.0.0.1:9/", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                 NETNS_RUN.string(), "sh", "-c", END_WHAT_THE_SCRIPT_STARTED + "cd \"$HOME\" || exit 99; " + script});
        base::process::RunOptions options;
        options.timeout_seconds = timeout;
        const auto started = std::chrono::steady_clock::now();
        const base::process::RunResult r = base::process::run(argv, options);
        if (r.timed_out) ADD_FAILURE() << "the scenario did not end within " << timeout << " s and was killed";
        Outcome o{r.exit_code, r.out, r.err, "", 0};
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (r.exit_code == 77) ADD_FAILURE() << "no private network namespace: " << r.err;
        o.log = base::files::try_read_all(home_ / ".tavlin" / "startup.log").value_or("");
        return o;
    }

    // Reports (the first twenty of) the rows whose value shows a piece in one of `texts`;
    // returns how many there are.
    static int shown_secrets(const std::vector<secrets::Row>& rows,
                             const std::vector<std::pair<const char*, const std::string*>>& texts) {
        int shown = 0;
        for (const secrets::Row& row : rows) {
            for (const auto& [what, text] : texts) {
                const auto found = secrets::leaks(row, *text);
                if (!found.empty() && ++shown <= 20) {
                    const std::size_t at = text->find(found.front());
                    ADD_FAILURE() << row.where() << ": " << what << " shows " << found.front() << " in ..."
                                  << text->substr(at < 120 ? 0 : at - 120, 160);
                }
            }
        }
        return shown;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path home_;
};

// The table's rows as launches see them: every row on one command line (the start line
// shows them all), and a sample row per line that shows one URL: a sign-in result
// forwarded, a reset link forwarded to a running instance, one pre-delivered to this launch.
struct SecretLaunches {
    std::vector<secrets::Row> rows = secrets::rows();
    std::vector<std::string> all, forwarded, resets, first;
    SecretLaunches() {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const secrets::Row& row = rows[i];
            all.push_back(row.app_open());
            // Not a callback prefix (its letter case differs): logged on the start line only.
            all.push_back("PELMO://app-open" + row.app_open().substr(16));
            // A sign-in result (an "oid" link would be a reset link, which is not forwarded
            // without a running instance).
            if (i % 19 == 0) forwarded.push_back(i % 2 == 0 && row.name != "oid" ? row.app_open() : row.apple());
            if (i % 19 == 7) resets.push_back(row.reset());
            if (i % 19 == 13) first.push_back(row.reset());
        }
    }
};

// The launches go one after another (about thirty in each case below): some ten seconds
// on an idle machine, many minutes under the sanitizers or beside a busy suite. The three
// cases are tests of their own, so that ctest runs them side by side.
constexpr double SECRET_LAUNCHES_DEADLINE = 840;

TEST_F(CallbackLaunch, NoPieceOfASecretReachesTheLogOrStandardOutputOfAForwardingLaunch) {
    const SecretLaunches t;
    write_lines("all.txt", t.all);
    write_lines("forwarded.txt", t.forwarded);
    const Outcome o = scenario(
        "set --; while IFS= read -r u; do set -- \"$@\" \"$u\"; done < all.txt; $T \"$@\" || exit 3; "
        "while IFS= read -r u; do $T \"$u\" || exit 4; done < forwarded.txt; exit 0",
        SECRET_LAUNCHES_DEADLINE);
    ASSERT_EQ(o.status, 0) << o.err << o.log.substr(0, 3000);
    // Each line ran as often as it was meant to.
    EXPECT_EQ(count(o.log, "  start argv=['"), 1 + t.forwarded.size());
    EXPECT_EQ(count(o.log, " callback to running instance: "), 1 + t.forwarded.size());
    EXPECT_EQ(shown_secrets(t.rows, {{"log", &o.log}, {"standard output", &o.out}}), 0)
        << "rows with a piece of their secret in the log or on standard output";
}

TEST_F(CallbackLaunch, NoPieceOfASecretReachesTheLogOrStandardOutputOfAPreDelivery) {
    const SecretLaunches t;
    write_lines("first.txt", t.first);
    const Outcome o = scenario("while IFS= read -r u; do $T \"$u\"; [ $? = 1 ] || exit 5; done < first.txt; exit 0",
                               SECRET_LAUNCHES_DEADLINE);
    ASSERT_EQ(o.status, 0) << o.err << o.log.substr(0, 3000);
    EXPECT_EQ(count(o.log, "  start argv=['"), t.first.size());
    EXPECT_EQ(count(o.log, "  pre-delivering pelmo://app-open (reset-password) callback"), t.first.size());
    EXPECT_EQ(count(o.out, "[oauth_bridge] delivered reset-password callback: "), t.first.size());
    EXPECT_EQ(shown_secrets(t.rows, {{"log", &o.log}, {"standard output", &o.out}}), 0)
        << "rows with a piece of their secret in the log or on standard output";
}

TEST_F(CallbackLaunch, NoPieceOfASecretReachesTheLogOrStandardOutputOfAResetLinkForwarded) {
    const SecretLaunches t;
    write_lines("resets.txt", t.resets);
    const Outcome o = scenario(HOLD_LOCK + "while IFS= read -r u; do $T \"$u\" || exit 6; done < resets.txt; "
                                           "kill $holder; exit 0",
                               SECRET_LAUNCHES_DEADLINE);
    ASSERT_EQ(o.status, 0) << o.err << o.log.substr(0, 3000);
    EXPECT_EQ(count(o.log, "  start argv=['"), t.resets.size());
    EXPECT_EQ(count(o.log, " callback to running instance: "), t.resets.size());
    EXPECT_EQ(count(o.log, "  forwarding pelmo://app-open (reset-password) callback"), t.resets.size());
    EXPECT_EQ(shown_secrets(t.rows, {{"log", &o.log}, {"standard output", &o.out}}), 0)
        << "rows with a piece of their secret in the log or on standard output";
}

// A second launch hands its link to the running instance, whose delivery line is made from
// what arrives. Forwarded in normalised form, an encoded "&" or "#" inside a value had
// become a separator by then, and the line showed the value's tail. The table's rows go
// in a few launches (a link per name with all its rows, its Apple twin), with the three
// links first seen leaking as they were reported.
TEST_F(CallbackLaunch, ARunningInstanceShowsNoPieceOfASecretItWasForwarded) {
    TAVLIN_REQUIRE_DISPLAY();
    const std::vector<secrets::Row> rows = secrets::rows();
    std::vector<std::string> second = {
        "pelmo://app-open#access_token=QJ2B7ZG%26XV8M3LQ&state=s",
        "pelmo://app-open#access_token=QJ3B7ZG%23XV9M3LQ&state=s",
        "pelmo://app-open?oid=QJ6B7ZG%26XV6M3LQ&resetPassCode=QJ7B7ZG%23XV7M3LQ&username=bob",
        // Its "oid=" lies four levels deep, below what normalising undoes: a sign-in result
        // for this launch, and so for the running instance too.
        "pelmo://app-open?oid%2525253D7&state=deep",
    };
    const std::vector<std::string> reported = {"QJ2B7ZG", "XV8M3LQ", "QJ3B7ZG", "XV9M3LQ",
                                               "QJ6B7ZG", "XV6M3LQ", "QJ7B7ZG", "XV7M3LQ"};
    for (const std::string& name : secrets::NAMES) {
        std::string query, fragment;
        for (const secrets::Row& row : rows) {
            if (row.name == name) (row.fragment ? fragment : query) += row.pair + "&";
        }
        // The "oid" link is a reset link (forwarded by a launch that gives way), every other
        // one a sign-in result (forwarded at once).
        second.push_back("pelmo://app-open?" + query + "#" + fragment + "state=s1");
        second.push_back("signinwithapple://cb?" + query + "#" + fragment + "state=s1");
    }
    write_lines("second.txt", second);

    // The instance's log says when it has delivered what each launch forwarded; it is
    // closed once all are in, or after two minutes, and the counts below tell which.
    const Outcome o = scenario(
        "$T & app=$!; i=0; "
        "until grep -q 'window created; starting event loop' .tavlin/startup.log 2>/dev/null; do "
        "i=$((i+1)); [ $i -gt 1200 ] && { echo 'no main window after 120 s' >&2; kill $app; exit 90; }; sleep 0.1; "
        "done; n=0; while IFS= read -r u; do $T \"$u\" || exit 4; n=$((n+1)); done < second.txt; i=0; "
        "until [ \"$(grep -c '\\[oauth_bridge\\] delivered ' .tavlin/startup.log)\" -ge $n ]; do "
        "i=$((i+1)); [ $i -gt 1200 ] && { echo 'not every link delivered after 120 s' >&2; break; }; sleep 0.1; "
        "done; $CLOSE $app 'Pelmo Desktop' || kill $app; wait $app",
        // Some thirty launches one after another: seconds each on a busy machine.
        840, true);
    ASSERT_EQ(o.status, 0) << o.err << o.log.substr(0, 3000);

    // Every link reached the slot it belongs in, as it would had it come straight to the
    // running instance.
    EXPECT_EQ(count(o.log, " callback to running instance: "), second.size());
    EXPECT_EQ(count(o.log, "[oauth_bridge] delivered Google callback: "), 3 + secrets::NAMES.size() - 1);
    EXPECT_NE(o.log.find("[oauth_bridge] delivered Google callback: 'pelmo://app-open?oid=***&state=deep'"),
              std::string::npos);
    EXPECT_EQ(count(o.log, "[oauth_bridge] delivered reset-password callback: "), 2u);
    EXPECT_EQ(count(o.log, "[oauth_bridge] delivered callback: 'signinwithapple://cb?"), secrets::NAMES.size());
    EXPECT_EQ(count(o.out, "[oauth_bridge] delivered "), second.size());

    EXPECT_EQ(shown_secrets(rows, {{"log", &o.log}, {"standard output", &o.out}, {"standard error", &o.err}}), 0)
        << "rows with a piece of their secret in the log or on a standard stream";
    for (const std::string& half : reported) {
        for (const auto& [what, text] : {std::pair{"log", &o.log}, std::pair{"standard output", &o.out},
                                         std::pair{"standard error", &o.err}}) {
            EXPECT_EQ(text->find(half), std::string::npos) << what << " shows " << half;
        }
    }
    // The other parameters stay readable.
    EXPECT_NE(o.log.find("[oauth_bridge] delivered reset-password callback: 'pelmo://app-open?oid=***&resetPassCode=***&username=bob'"),
              std::string::npos)
        << o.log;
}

// A FIFO where the port file belongs blocked the forwarding launch for good. The same two
// launches run first with no port file at all: what they take is what a launch costs on
// this machine now, and the launches facing the FIFO may take little more.
TEST_F(CallbackLaunch, AForwardingLaunchFacingAFifoEndsInTime) {
    const std::string launches =
        "s0=$(date +%s%N); $T 'pelmo://app-open#access_token=t&state=s' || exit 4; "
        "$T 'signinwithapple://cb?code=c' || exit 5; echo $(( ($(date +%s%N) - s0) / 1000000 ))";
    const Outcome o = scenario("mkdir -p .tavlin; " + launches + " > plain_ms; rm -rf .tavlin; "
                               "mkdir -p .tavlin && mkfifo .tavlin/apple_callback.port || exit 3; " +
                               launches + " > fifo_ms",
                               120);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string plain = base::files::try_read_all(home_ / "plain_ms").value_or("");
    const std::string fifo = base::files::try_read_all(home_ / "fifo_ms").value_or("");
    ASSERT_FALSE(plain.empty() || fifo.empty()) << o.err;
    const long plain_ms = std::stol(plain), fifo_ms = std::stol(fifo);
    EXPECT_LT(fifo_ms, 2 * plain_ms + 3000) << "two launches facing a FIFO took " << fifo_ms << " ms, without a port file "
                                            << plain_ms << " ms";
    EXPECT_EQ(count(o.log, " callback to running instance: "), 2u) << o.log;
}

}  // namespace
