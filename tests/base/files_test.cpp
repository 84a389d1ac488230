#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace f = base::files;

// Each test's own folder.
class TempFolder : public ::testing::Test {
protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test_support::TempDir temp_;
    const fs::path dir_ = temp_.path();
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(TempFolder, WriteReplaceSwapsWholeFileWithItsMode) {
    const fs::path target = dir_ / "history.json";
    f::write_replace(target, "a much longer first version\n", 0600);
    f::write_replace(target, "short", 0600);
    EXPECT_EQ(f::read_all(target), "short");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"history.json"});  // no temp file left

    f::write_replace(dir_ / "empty", "", 0644);
    EXPECT_EQ(f::read_all(dir_ / "empty"), "");
}

TEST_F(TempFolder, WriteReplaceFailureRaisesAndLeavesNothing) {
    // The target is a folder: the rename fails after the temp file was written.
    fs::create_directory(dir_ / "taken");
    fs::create_directory(dir_ / "taken" / "inside");
    EXPECT_THROW(f::write_replace(dir_ / "taken", "x"), base::OSError);
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
    EXPECT_THROW(f::write_replace(dir_ / "missing" / "file", "x"), base::FileNotFoundError);
}

// Only temp files of the record being written, whose writer is gone, are removed: another
// record's name of the same length, a live writer's temp and other names stay.
TEST_F(TempFolder, WriteReplaceRemovesOnlyItsOwnRecordsDeadTemps) {
    const fs::path target = dir_ / "upload_history.json";
    for (const char* name : {".upload_history.json.dead0000.tmp", ".upload_history.json.abcdefgh.tmp",
                             ".apple_callback.port.dead0000.tmp", ".upload_history.json.abcdefgh.tmp.keep",
                             ".upload_history.json.ABCDEFGH.tmp", ".upload_history.json.live0000.tmp"})
        f::write_replace(dir_ / name, "[", 0644);
    base::UniqueFd live(::open((dir_ / ".upload_history.json.live0000.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

    f::write_replace(target, "[]");
    EXPECT_EQ(names(), (std::vector<std::string>{".apple_callback.port.dead0000.tmp",
                                                 ".upload_history.json.ABCDEFGH.tmp",
                                                 ".upload_history.json.abcdefgh.tmp.keep",
                                                 ".upload_history.json.live0000.tmp", "upload_history.json"}));
}

// Writers in several processes replace one record while others are killed mid-write, as
// when the program is ended during a batch and started again. Every write of a live writer
// must land: each one also cleans up the dead writers' temp files, and must never take a
// live writer's temp file for one of those.
TEST_F(TempFolder, ConcurrentWritersOfOneRecordNeverLoseAWrite) {
    const fs::path target = dir_ / "upload_history.json";
    const std::string record(64 * 1024, 'r');
    constexpr int WRITERS = 12, WRITES = 150, KILLED = 40;
    auto spawn = [&](int writes) {
        const pid_t child = ::fork();
        if (child != 0) return child;
        int failed = 0;
        for (int i = 0; writes < 0 || i < writes; ++i) {
            try {
                f::write_replace(target, record);
            } catch (const base::OSError&) {
                ++failed;
            }
        }
        ::_exit(std::min(failed, 100));
    };
    std::vector<pid_t> writers;
    for (int i = 0; i < WRITERS; ++i) {
        writers.push_back(spawn(WRITES));
        ASSERT_GT(writers.back(), 0);
    }
    for (int i = 0; i < KILLED; ++i) {
        const pid_t victim = spawn(-1);
        ASSERT_GT(victim, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 5));
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
    }
    int failed = 0, unfinished = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (pid_t writer : writers) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(writer, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done != writer) {
            ::kill(writer, SIGKILL);
            ::waitpid(writer, nullptr, 0);
            ++unfinished;
        } else if (WIFEXITED(status)) {
            failed += WEXITSTATUS(status);
        }
    }
    EXPECT_EQ(unfinished, 0) << "writers still writing after 120 s";
    EXPECT_EQ(failed, 0) << "writes by live writers failed";
    EXPECT_EQ(f::read_all(target), record);
}

TEST_F(TempFolder, ReadErrorsNameTheKind) {
    try {
        f::read_all(dir_ / "nope");
        FAIL();
    } catch (const base::FileNotFoundError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir_ / "nope").string() + "'");
    }
    EXPECT_EQ(f::try_read_all(dir_ / "nope"), std::nullopt);
    EXPECT_THROW(f::read_all(dir_), base::OSError);  // a folder: EISDIR on read
    if (::geteuid() != 0) {
        f::write_replace(dir_ / "secret", "x", 0000);
        EXPECT_THROW(f::read_all(dir_ / "secret"), base::PermissionError);
    }
}

TEST_F(TempFolder, ConcurrentAppendsKeepEntriesWhole) {
    const fs::path log = dir_ / "startup.log";
    constexpr int THREADS = 8, ENTRIES = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            // Entries longer than a pipe buffer's atomic size, to show the whole-write rule.
            const std::string line = std::string(5000, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < ENTRIES; ++i) f::append_entry(log, line, 0600);
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(mode_of(log), 0600u);
    const std::string all = f::read_all(log);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < all.size(); ++lines) {
        const std::size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line = std::string_view(all).substr(start, end - start);
        ASSERT_EQ(line.size(), 5000u);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos);
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(THREADS * ENTRIES));
}

// An entry that waits for the lock while the file is replaced whole (the scrub of the
// log does this under the lock) lands in the new file, not in the one left behind.
TEST_F(TempFolder, AnAppendThatWaitedThroughAReplaceGoesToTheNewFile) {
    const fs::path log = dir_ / "startup.log";
    f::write_replace(log, "old\n", 0600);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    base::UniqueFd held(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::thread writer([&] { f::append_entry(log, "entry\n", 0600); });
    // The kernel lists a writer blocked on this file's lock with "->" in /proc/locks.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool waiting = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !waiting && std::chrono::steady_clock::now() < until;) {
        const std::string locks = f::read_all("/proc/locks");
        for (std::size_t at = 0; (at = locks.find("->", at)) != std::string::npos; ++at) {
            const std::size_t end = locks.find('\n', at);
            if (locks.substr(at, end - at).find(inode) != std::string::npos) waiting = true;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f::write_replace(log, "new\n", 0600);
    held.reset();
    writer.join();
    ASSERT_TRUE(waiting) << "the writer never waited for the lock within 30 s";
    EXPECT_EQ(f::read_all(log), "new\nentry\n");
}

// A FIFO at a log's path, with or without a reader on it, takes no entry and holds no
// writer. The appends run in a child that an alarm ends, so one that waits fails the test
// rather than stopping the run.
TEST_F(TempFolder, AnAppendToAFifoFailsAtOnceAndSendsNothing) {
    const fs::path fifo = dir_ / "startup.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto append_fails_at_once = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(10);
            try {
                f::append_entry(fifo, "entry\n");
            } catch (const base::OSError& e) {
                ::_exit(e.error_number().value_or(0) == ENXIO || e.error_number().value_or(0) == EINVAL ? 0 : 2);
            }
            ::_exit(1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "the append waited for a reader" : "the append did not fail as it should");
    };
    append_fails_at_once();  // no reader
    const base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    append_fails_at_once();  // a reader waiting for entries
    char byte;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "an entry went into the FIFO";
}

TEST_F(TempFolder, UniqueFdOwnsMovesAndCloses) {
    base::UniqueFd fd(::open((dir_ / "x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    f::write_all(fd.get(), "abc");
    base::UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(f::read_all(dir_ / "x"), "abc");
    f::append_entry(dir_ / "x", "def");
    EXPECT_EQ(f::read_all(dir_ / "x"), "abcdef");
}

}  // namespace
