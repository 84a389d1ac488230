// Reading a small file whole, whatever was planted at its path.
#include "platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Links;

// Each case reads with a cap of 10 bytes and either returns the whole content or throws OSError
// carrying the expected errno and the path in its message.
TEST(RegularFile, ReadsOnlyASmallRegularFileAndNeverBlocks) {
    const test_support::TempDir temp;
    const fs::path& dir = temp.path();
    std::ofstream(dir / "ten") << "0123456789";
    std::ofstream(dir / "eleven") << "0123456789a";
    std::ofstream(dir / "empty");
    // An ordinary open or read would block on a FIFO that has no writer, so this case checks that
    // such a file is refused with EINVAL.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "ten", dir / "link");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* what;
        fs::path path;
        Links links;
        std::optional<std::string> bytes;  // nothing: refused
        // The expected errno when bytes is empty; it stays 0 for cases that succeed.
        int error = 0;
    } cases[] = {
        {"a file of the cap exactly", dir / "ten", Links::Refuse, "0123456789"},
        {"an empty file", dir / "empty", Links::Refuse, ""},
        {"a byte over the cap", dir / "eleven", Links::Follow, std::nullopt, EFBIG},
        // A writer never comes: the open and the read would wait for ever.
        {"a FIFO", dir / "fifo", Links::Follow, std::nullopt, EINVAL},
        {"an endless device", "/dev/zero", Links::Follow, std::nullopt, EINVAL},
        {"a folder", dir / "folder", Links::Follow, std::nullopt, EISDIR},
        {"a link, followed", dir / "link", Links::Follow, "0123456789"},
        {"a link, refused", dir / "link", Links::Refuse, std::nullopt, ELOOP},
        {"nothing", dir / "missing", Links::Follow, std::nullopt, ENOENT},
    };
    for (const Case& c : cases) {
        try {
            // Ten bytes pass and eleven give EFBIG, so the cap is inclusive. With Refuse a
            // symbolic link fails with ELOOP, while Follow reads its target.
            const std::string bytes = platform::read_regular_file(c.path, 10, c.links);
            EXPECT_EQ(c.bytes, bytes) << c.what;
        } catch (const base::OSError& e) {
            EXPECT_FALSE(c.bytes) << c.what << ": " << e.what();
            EXPECT_EQ(e.error_number(), c.error) << c.what << ": " << e.what();
            // The message must name the path, so an error report shows which file failed.
            EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
        }
    }
}

}  // namespace
