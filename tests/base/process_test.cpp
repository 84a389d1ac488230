#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace {

namespace p = base::process;
using Clock = std::chrono::steady_clock;

TEST(Process, ExitCodeAndCapturedOutput) {
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        std::string out, err;
    };
    const Case cases[] = {
        {{"sh", "-c", "printf 'hello\\n'; printf oops >&2; exit 3"}, 3, "hello\n", "oops"},
        {{"true"}, 0, "", ""},
        {{"sh", "-c", "kill -TERM $$"}, -15, "", ""},
        {{"sh", "-c", "cat; echo end"}, 0, "end\n", ""},  // stdin is /dev/null: cat ends at once
    };
    for (const auto& c : cases) {
        const p::RunResult r = p::run(c.argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
        EXPECT_FALSE(r.timed_out);
    }
}

TEST(Process, ChildGetsDefaultSignalHandling) {
    // This process ignores SIGPIPE; a child must not, or `yes | head` reports a broken pipe.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    const p::RunResult r = p::run({"sh", "-c", "yes | head -c 4"});
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r.out, "y\ny\n");
    EXPECT_EQ(r.err, "");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    const p::RunResult r = p::run({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; "
                                               "head -c 1000000 /dev/zero"},
                                  {.timeout_seconds = 60.0});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 4000000u);
    EXPECT_EQ(r.err.size(), 2000000u);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    const auto start = Clock::now();
    const p::RunResult r = p::run({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, {.timeout_seconds = 0.5});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -9);
    // Ended by its time-out, not by the sleeps (30 s), however slow the machine is.
    EXPECT_LT(took, 15.0);
    EXPECT_GE(took, 0.45);
    // The background sleep was in the group: gone or a zombie waiting for its reaper.
    const std::string grandchild = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(grandchild.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream stat("/proc/" + grandchild + "/stat");
    if (stat) {
        std::string pid, name, state;
        stat >> pid >> name >> state;
        EXPECT_EQ(state, "Z");
    }

    const auto start2 = Clock::now();
    const p::RunResult quiet = p::run({"sleep", "30"}, {.timeout_seconds = 0.3, .capture_output = false});
    EXPECT_TRUE(quiet.timed_out);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start2).count(), 15.0);
}

TEST(Process, MissingProgramIsFileNotFound) {
    try {
        p::run({"tavlin-no-such-program-here"});
        FAIL() << "nothing raised";
    } catch (const base::FileNotFoundError& e) {
        EXPECT_EQ(base::describe_error(e), "FileNotFoundError(2, 'No such file or directory')");
    }
    EXPECT_THROW(p::run({"/nonexistent/bin/tool"}), base::FileNotFoundError);
    EXPECT_THROW(p::run({}), base::ValueError);
    try {
        p::run({"true"}, {.cwd = std::string("/nonexistent-folder")});
        FAIL() << "nothing raised";
    } catch (const base::FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent-folder'");
    }
}

TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
    // A pipe and a file opened without close-on-exec, as a careless library might.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const p::RunResult r = p::run({"sh", "-c", "ls /proc/$$/fd"});
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(leaky);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream listed(r.out);
    std::string fd;
    std::vector<std::string> seen;
    while (listed >> fd) seen.push_back(fd);
    // The shell may hold one more descriptor of its own for the listing (ls's directory
    // handle is in its own process, not the shell's).
    std::vector<std::string> extra;
    for (const auto& s : seen) {
        if (s != "0" && s != "1" && s != "2") extra.push_back(s);
    }
    EXPECT_TRUE(extra.empty()) << r.out;
    EXPECT_EQ(seen.size(), 3u) << r.out;
}

TEST(Process, RunsInTheGivenFolderWithoutCapture) {
    const p::RunResult r = p::run({"pwd"}, {.cwd = std::string("/proc")});
    EXPECT_EQ(r.out, "/proc\n");
    const p::RunResult passthrough = p::run({"sh", "-c", "exit 7"}, {.capture_output = false});
    EXPECT_EQ(passthrough.exit_code, 7);
    EXPECT_EQ(passthrough.out, "");
}


// A child started in a new session leads it (its session id is its own pid); without the
// option it stays in ours.
TEST(Process, NewSessionOnRequest) {
    const std::vector<std::string> argv = {"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat)"};
    auto fields = [](const std::string& out) {
        std::istringstream in(out);
        std::string pid, sid;
        in >> pid >> sid;
        return std::make_pair(pid, sid);
    };
    base::process::RunOptions options;
    options.new_session = true;
    auto [pid, sid] = fields(base::process::run(argv, options).out);
    EXPECT_EQ(pid, sid);
    auto [pid2, sid2] = fields(base::process::run(argv).out);
    EXPECT_NE(pid2, sid2);
    EXPECT_EQ(sid2, std::to_string(::getsid(0)));
}

}  // namespace
