// The built program launched with sign-in and reset links, as the system launches it:
// the lines only a launch writes (the start line, the forwarding lines, the pre-delivery
// of a reset link) never show a piece of a secret, in the log or on standard output, and
// a launch that forwards never hangs on what it finds at the port file's path.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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


const std::string HOLD_LOCK = hold_lock(120);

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

    // Runs `script` with sh in a network namespace of its own, $T the program, the home
    // folder as working folder and no display (a first launch ends where it would open
    // its window). The table's scenario launches the program about ninety times, which
    // under the sanitizers on a machine busy with other tests takes minutes; the limit
    // stays below ctest's own.
    Outcome scenario(const std::string& script, double timeout = 280) const {
        const std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                               "HOME=" + home_.string(), "T=" + PROGRAM.string(),
                                               "TAVLIN_UPDATE_URL=https://127.0.0.1:9/", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                               NETNS_RUN.string(), "sh", "-c", "cd \"$HOME\" || exit 99; " + script};
        base::process::RunOptions options;
        options.timeout_seconds = timeout;
        const auto started = std::chrono::steady_clock::now();
        const base::process::RunResult r = base::process::run(argv, options);
        Outcome o{r.exit_code, r.out, r.err, "", 0};
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (r.exit_code == 77) ADD_FAILURE() << "no private network namespace: " << r.err;
        o.log = base::files::try_read_all(home_ / ".tavlin" / "startup.log").value_or("");
        return o;
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path home_;
};

// Every row of the table on one command line (the start line shows them all), then a
// launch per sample row for each line that shows one URL: forwarding a sign-in result,
// forwarding a reset link to a running instance, and pre-delivering one to this launch.
TEST_F(CallbackLaunch, NoPieceOfASecretInAnyEncodingReachesTheLogOrStandardOutput) {
    const std::vector<secrets::Row> rows = secrets::rows();
    std::vector<std::string> all, forwarded, resets, first;
    std::vector<const secrets::Row*> sampled;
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
    write_lines("all.txt", all);
    write_lines("forwarded.txt", forwarded);
    write_lines("resets.txt", resets);
    write_lines("first.txt", first);

    const Outcome o = scenario(
        "set --; while IFS= read -r u; do set -- \"$@\" \"$u\"; done < all.txt; $T \"$@\" || exit 3; "
        "while IFS= read -r u; do $T \"$u\" || exit 4; done < forwarded.txt; "
        "while IFS= read -r u; do $T \"$u\"; [ $? = 1 ] || exit 5; done < first.txt; " +
        HOLD_LOCK + "while IFS= read -r u; do $T \"$u\" || exit 6; done < resets.txt; kill $holder; exit 0");
    ASSERT_EQ(o.status, 0) << o.err << o.log.substr(0, 3000);

    // Each line ran as often as it was meant to.
    EXPECT_EQ(count(o.log, "  start argv=['"), 1 + forwarded.size() + first.size() + resets.size());
    EXPECT_EQ(count(o.log, " callback to running instance: "), 1 + forwarded.size() + resets.size());
    EXPECT_EQ(count(o.log, "  forwarding pelmo://app-open (reset-password) callback"), resets.size());
    EXPECT_EQ(count(o.log, "  pre-delivering pelmo://app-open (reset-password) callback"), first.size());
    EXPECT_EQ(count(o.out, "[oauth_bridge] delivered reset-password callback: "), first.size());

    int shown = 0;
    for (const secrets::Row& row : rows) {
        for (const auto& [what, text] : {std::pair{"log", &o.log}, std::pair{"standard output", &o.out}}) {
            const auto found = secrets::leaks(row, *text);
            if (!found.empty() && ++shown <= 20) {
                const std::size_t at = text->find(found.front());
                ADD_FAILURE() << row.where() << ": " << what << " shows " << found.front() << " in ..."
                              << text->substr(at < 120 ? 0 : at - 120, 160);
            }
        }
    }
    EXPECT_EQ(shown, 0) << "rows with a piece of their secret in the log or on standard output";
}

// A FIFO where the port file belongs blocked the forwarding launch for good.
TEST_F(CallbackLaunch, AForwardingLaunchFacingAFifoEndsInTime) {
    const Outcome o = scenario(
        "mkdir -p .tavlin && mkfifo .tavlin/apple_callback.port || exit 3; "
        "$T 'pelmo://app-open#access_token=t&state=s' || exit 4; $T 'signinwithapple://cb?code=c' || exit 5",
        30);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_LT(o.seconds, 10.0);
    EXPECT_EQ(count(o.log, " callback to running instance: "), 2u) << o.log;
}

}  // namespace
