/*
 * Runs every test twice, once through platform::open_drive_file and once through
 * platform::detail::open_drive_file_component_wise, so both openers are held to the same rules.
 * SetUp builds a temporary tree holding a twelve-byte regular file with a known mtime, a symlink
 * to that file, a symlinked folder above it and a FIFO. A regular file must come back open with
 * its size, its mtime and a close-on-exec descriptor. A link anywhere on the path throws OSError
 * with ELOOP or ENOTDIR. A FIFO, a folder or a device gives an empty result.
 */
#include "platform/internal/drive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "support/mount_ns.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Opener = std::function<std::optional<platform::DriveFile>(const std::string&)>;

class DriveFileTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        test_support::write_file(dir_ + "/real/clip.mp4", "twelve bytes");
        test_support::set_mtime(dir_ + "/real/clip.mp4", 1700000000.25);
        fs::create_directory_symlink(dir_ + "/real", dir_ + "/linkdir");
        fs::create_symlink(dir_ + "/real/clip.mp4", dir_ + "/real/link.mp4");
        ASSERT_EQ(::mkfifo((dir_ + "/real/pipe.mp4").c_str(), 0644), 0);
    }

    Opener opener() const {
        // GetParam is a const char*, so it is wrapped in std::string to compare text rather than
        // pointers.
        if (std::string(GetParam()) == "openat2") return platform::open_drive_file;
        return platform::detail::open_drive_file_component_wise;
    }

    test_support::TempDir temp_;
    // Members are built in declaration order, so temp_ must stay above dir_ or dir_ would read a
    // TempDir not yet constructed.
    const std::string dir_ = temp_.path().string();
};

TEST_P(DriveFileTest, OpensARegularFileAndReportsItsMetadata) {
    auto f = opener()(dir_ + "/real/clip.mp4");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size, 12u);
    EXPECT_NEAR(f->mtime, 1700000000.25, 1e-6);
    char buf[32];
    EXPECT_EQ(::read(f->fd.get(), buf, sizeof buf), 12);
    EXPECT_TRUE(::fcntl(f->fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_P(DriveFileTest, RefusesLinksOnTheWay) {
    // A link as the file itself, or as a folder above it, swapped in after the gate.
    for (const char* rel : {"/real/link.mp4", "/linkdir/clip.mp4"}) {
        try {
            opener()(dir_ + rel);
            ADD_FAILURE() << rel << " was opened";
        } catch (const base::OSError& e) {
            ASSERT_TRUE(e.error_number().has_value()) << rel;
            EXPECT_TRUE(*e.error_number() == ELOOP || *e.error_number() == ENOTDIR) << rel << ": " << e.what();
        }
    }
}

TEST_P(DriveFileTest, NonRegularFilesGiveNothingWithoutBlocking) {
    // Without O_NONBLOCK the open of a pipe with no writer would hang here.
    EXPECT_FALSE(opener()(dir_ + "/real/pipe.mp4"));
    EXPECT_FALSE(opener()(dir_ + "/real"));
    EXPECT_FALSE(opener()("/dev/null"));
}

TEST_P(DriveFileTest, MissingFilesAndBadPathsThrow) {
    EXPECT_THROW(opener()(dir_ + "/real/absent.mp4"), base::FileNotFoundError);
    // The explicit length 16 keeps the NUL and the x after the 14-byte path; built from a bare
    // literal, the string would stop at the NUL.
    EXPECT_THROW(opener()(dir_ + std::string("/real/clip.mp4\0x", 16)), base::OSError);
}

INSTANTIATE_TEST_SUITE_P(Both, DriveFileTest, ::testing::Values("openat2", "component_wise"));

}  // namespace
