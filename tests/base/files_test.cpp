#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace {

namespace fs = std::filesystem;
namespace f = base::files;

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavlin-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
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
