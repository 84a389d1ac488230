/*
 * Tests the JSON-lines event log. record appends one line per JSON object, with an "at" local
 * timestamp put first unless the object already has one. Values that are not objects, and paths
 * that cannot be written, produce no output and no exception. Concurrent records never interleave
 * within a line, and the path is fixed once by init from HOME. The fixture redirects the log with
 * detail::set_log_path and clears the override afterwards. on_small_tmpfs runs a body in a forked
 * child on a 1 MiB tmpfs, so a full disk can be simulated without touching the real one.
 */
#include "core/event_log.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/internal/event_log.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using test_support::ScopedEnv;
using test_support::TempDir;

// The stamp: local date and time, microseconds only when there are some, and the offset.
const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)";

class EventLog : public ::testing::Test {
protected:
    // Set in the constructor and cleared in the destructor, so the override never leaks into tests
    // such as EventLogPath that rely on init.
    EventLog() { core::event_log::detail::set_log_path(log()); }
    ~EventLog() override { core::event_log::detail::set_log_path(std::nullopt); }
    // Two missing levels above the file: every parent is created.
    fs::path log() const { return dir_.path() / "a" / "b" / "event_log.jsonl"; }
    std::string bytes() const { return base::files::read_all(log()); }

    TempDir dir_;
};

TEST_F(EventLog, EntriesAreStampedLines) {
    core::event_log::record(Json{{"kind", "upload_done"}, {"file", "é.mp4"}, {"n", 2}, {"f", 2.0}});
    core::event_log::record(Json{{"kind", "x"}, {"at", "page's own"}, {"ok", true}});
    core::event_log::record(Json::object());

    const std::string text = bytes();
    const std::regex expected("\\{\"at\": \"" + STAMP +
                              "\", \"kind\": \"upload_done\", \"file\": \"\\\\u00e9.mp4\", \"n\": 2, \"f\": 2.0\\}\n"
                              "\\{\"at\": \"page's own\", \"kind\": \"x\", \"ok\": true\\}\n"
                              "\\{\"at\": \"" + STAMP + "\"\\}\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(EventLog, NothingWrittenAndNothingRaised) {
    for (const Json& not_object : {Json::array({1}), Json("text"), Json(nullptr), Json(3)}) {
        EXPECT_NO_THROW(core::event_log::record(not_object));
    }
    // Not even the two missing parent folders were created for the rejected values.
    EXPECT_FALSE(fs::exists(log()));

    // The folder cannot be made: a file stands where it should be.
    std::ofstream(dir_.path() / "blocker") << "x";
    core::event_log::detail::set_log_path(dir_.path() / "blocker" / "event_log.jsonl");
    EXPECT_NO_THROW(core::event_log::record(Json{{"kind", "x"}}));

    // The file cannot be written: a folder stands in its place.
    fs::create_directories(dir_.path() / "dir_in_place" / "event_log.jsonl");
    core::event_log::detail::set_log_path(dir_.path() / "dir_in_place" / "event_log.jsonl");
    EXPECT_NO_THROW(core::event_log::record(Json{{"kind", "x"}}));
}

TEST_F(EventLog, ConcurrentLinesNeverMix) {
    std::vector<std::thread> threads;
    // 8 threads × 100 records = 800 lines. Each carries 3000 copies of its thread's own letter, so
    // a mixed line fails to parse or shows a pad that does not match its "t".
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                core::event_log::record(Json{{"t", t}, {"i", i}, {"pad", std::string(3000, static_cast<char>('a' + t))}});
            }
        });
    }
    for (auto& th : threads) th.join();

    const std::string text = bytes();
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Every line, the last included, must end in a newline; a cut tail stops the test here.
        ASSERT_NE(end, std::string::npos);
        const Json entry = base::json::parse(text.substr(start, end - start));
        EXPECT_EQ(entry["pad"], std::string(3000, static_cast<char>('a' + entry["t"].get<int>())));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 800u);
}

TEST(EventLogPath, FixedOnceAndNotMovedByHome) {
    TempDir first, second;
    // Clears any override, so init's HOME-based path is the one in force.
    core::event_log::detail::set_log_path(std::nullopt);
    {
        ScopedEnv home("HOME", first.path().string());
        core::event_log::init();
    }
    ScopedEnv home("HOME", second.path().string());
    EXPECT_EQ(core::event_log::log_path(), first.path() / ".tavlin" / "event_log.jsonl");
    core::event_log::record(Json{{"kind", "x"}});
    EXPECT_TRUE(fs::exists(first.path() / ".tavlin" / "event_log.jsonl"));
    EXPECT_FALSE(fs::exists(second.path() / ".tavlin"));
    core::event_log::detail::set_log_path(std::nullopt);
}

}  // namespace

namespace {

// Runs `body` in a forked child inside a private mount namespace with a 1 MiB tmpfs at
// `dir`; returns what it returned, or a text starting with "SKIP" or "FAILED".
std::string on_small_tmpfs(const fs::path& dir, const std::function<std::string()>& body) {
    // The pipe carries the child's result text back; the exit status is not used.
    int out[2];
    if (::pipe(out) != 0) return "FAILED pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string result;
        // Without privilege to make a private mount namespace the test is skipped, not failed.
        if (::unshare(CLONE_NEWNS) != 0) {
            result = std::string("SKIP no private mount namespace: ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            result = std::string("SKIP cannot mount a tmpfs: ") + std::strerror(errno);
        } else {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = std::string("FAILED ") + e.what();
            }
        }
        ssize_t ignored = ::write(out[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

TEST(EventLogFullDisk, AnEventThatDoesNotFitLeavesNoPartOfItselfAndTheNextLineIsWhole) {
    TempDir dir;
    std::string outcome = on_small_tmpfs(dir.path(), [&] {
        // Fill the disk, then free a little more than one 6 KB event needs and less than two.
        fs::path filler = dir.path() / "filler";
        {
            base::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            std::string block(4096, 'f');
            // Writes 4 KiB blocks until the tmpfs is full and write stops returning a positive
            // count.
            while (::write(fd.get(), block.data(), block.size()) > 0) {
            }
            ::ftruncate(fd.get(), static_cast<off_t>(fs::file_size(filler)) - 8 * 1024);
        }
        fs::path log = dir.path() / "event_log.jsonl";
        core::event_log::detail::set_log_path(log);
        std::string big(6 * 1024, 'x');
        core::event_log::record(Json{{"kind", "first"}, {"pad", big}});
        core::event_log::record(Json{{"kind", "second"}, {"pad", big}});  // the disk is full in its middle
        // Space is freed again before the third record, so its line fits whole.
        fs::remove(filler);
        core::event_log::record(Json{{"kind", "third"}});
        core::event_log::detail::set_log_path(std::nullopt);
        return base::files::read_all(log);
    });
    // rfind with position 0 is a prefix test for the child's "SKIP" or "FAILED" texts.
    if (outcome.rfind("SKIP", 0) == 0) GTEST_SKIP() << outcome;
    ASSERT_EQ(outcome.rfind("FAILED", 0), std::string::npos) << outcome;
    ASSERT_FALSE(outcome.empty());
    EXPECT_EQ(outcome.back(), '\n');
    std::vector<std::string> kinds;
    std::size_t start = 0;
    for (std::size_t end; (end = outcome.find('\n', start)) != std::string::npos; start = end + 1) {
        Json line = base::json::parse(outcome.substr(start, end - start));  // raises for a glued line
        kinds.push_back(line.at("kind").get<std::string>());
    }
    // "second" is absent entirely: no partial bytes of it sit between the "first" and "third"
    // lines.
    EXPECT_EQ(kinds, (std::vector<std::string>{"first", "third"})) << outcome.size() << " bytes";
}

}  // namespace
