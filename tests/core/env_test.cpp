/*
 * Tests how the backend environment name is chosen. A BUILD_ENV file found in the search folders
 * (the argument-0 folder, then the executable's folder) is read before the TAVLIN_ENV variable.
 * Surrounding white space is stripped, and a blank source counts as absent. With nothing set, the
 * name is "dev". Any name outside dev/stage/prod raises base::ValueError whose message names the
 * source it came from. The LinkedLaunch fixture points argument 0 at a hard link in a private
 * folder, so each case can write its own BUILD_ENV there and be found first.
 */
#include "core/internal/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "platform/os.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Binary mode, so line breaks and bytes that are not UTF-8 reach the file unchanged. The temporary
// stream is flushed and closed at the end of the statement, before any reader looks.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Argument 0 that is the running executable itself, through a hard link in a private
// folder, so a BUILD_ENV there is found first without touching the build folder that
// other test programs share.
class LinkedLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        saved_args_ = platform::command_line();
        exe_ = platform::executable_path();
        link_ = dir_.path() / "tavlin";
        std::error_code ec;
        // The error_code overload reports a failure instead of throwing. A hard link cannot cross
        // file systems, so where it fails the test is skipped rather than failed.
        fs::create_hard_link(exe_, link_, ec);
        if (ec) GTEST_SKIP() << "cannot hard-link the test program: " << ec.message();
        platform::set_command_line({link_.string()});
    }
    void TearDown() override { platform::set_command_line(saved_args_); }

    // Made under TAVLIN_BINARY_DIR rather than the default temporary folder, since the hard link
    // to the executable needs the same file system.
    TempDir dir_{fs::path(TAVLIN_BINARY_DIR)};
    std::vector<std::string> saved_args_;
    fs::path exe_, link_;
};

TEST_F(LinkedLaunch, SearchesArgumentZeroFolderThenExecutableFolder) {
    // Order matters: the folder of argument 0 (the link) comes first, then the real executable's
    // folder.
    std::vector<fs::path> expected = {dir_.path(), fs::path(exe_).parent_path()};
    EXPECT_EQ(core::env::detail::search_dirs(), expected);
}

// A nullopt build_env means no file is written for that case; when fails is set, expected holds
// the exception text instead of a name.
struct EnvCase {
    const char* what;
    std::optional<std::string> build_env;
    std::optional<std::string> variable;
    std::string expected;       // the name, or the error message
    bool fails = false;
};

TEST_F(LinkedLaunch, CurrentEnvTable) {
    const std::vector<EnvCase> table = {
        {"file with blanks and line break", "  prod\n", std::nullopt, "prod"},
        {"file wins over variable", "stage", "prod", "stage"},
        {"empty file, variable", "", " stage ", "stage"},
        {"white-space file, variable", " \t\n\xE3\x80\x80", " stage ", "stage"},
        {"nothing at all", std::nullopt, std::nullopt, "dev"},
        {"empty variable", std::nullopt, "", "dev"},
        {"white-space variable", std::nullopt, " \n ", "dev"},
        {"variable outside the list", std::nullopt, "qa",
         "TAVLIN_ENV is 'qa', expected one of dev/stage/prod", true},
        {"letter case counts, no fallback", "Prod", "stage",
         "the bundled BUILD_ENV file is 'Prod', expected one of dev/stage/prod", true},
        {"two lines", "prod\nx", std::nullopt,
         "the bundled BUILD_ENV file is 'prod\\nx', expected one of dev/stage/prod", true},
        {"byte-order mark stays", "\xEF\xBB\xBFprod", std::nullopt,
         "the bundled BUILD_ENV file is '\\ufeffprod', expected one of dev/stage/prod", true},
        {"variable that is not UTF-8", std::nullopt, " q\xFF ",
         "TAVLIN_ENV is 'q\\udcff', expected one of dev/stage/prod", true},
        {"upper-case variable", std::nullopt, "DEV",
         "TAVLIN_ENV is 'DEV', expected one of dev/stage/prod", true},
    };
    for (const EnvCase& c : table) {
        // Clears the previous case's file; remove returns false without throwing when there is
        // none.
        fs::remove(dir_.path() / "BUILD_ENV");
        if (c.build_env) write_file(dir_.path() / "BUILD_ENV", *c.build_env);
        // Lives for one pass of the loop only, so each case starts from its own variable setting.
        ScopedEnv variable("TAVLIN_ENV", c.variable);
        if (c.fails) {
            try {
                core::env::current_env();
                // ADD_FAILURE rather than FAIL, so the remaining rows still run after one that
                // wrongly succeeds.
                ADD_FAILURE() << c.what << ": no error";
            } catch (const base::ValueError& e) {
                EXPECT_EQ(std::string(e.what()), c.expected) << c.what;
            }
        } else {
            EXPECT_EQ(core::env::current_env(), c.expected) << c.what;
        }
    }
}

// A present file that is not UTF-8 raises even though the variable holds a valid name. "pr\xFFod"
// has the bad byte at index 2 (p=0, r=1), hence "position 2".
TEST_F(LinkedLaunch, FileThatIsNotUtf8IsADecodingError) {
    write_file(dir_.path() / "BUILD_ENV", "pr\xFFod");
    ScopedEnv variable("TAVLIN_ENV", "stage");
    try {
        core::env::current_env();
        FAIL() << "no error";
    } catch (const base::ValueError& e) {
        EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
        EXPECT_NE(std::string(e.what()).find("0xff in position 2"), std::string::npos) << e.what();
    }
}

// bundled_env walks the folders in order. A BUILD_ENV that is a folder, or a blank file, is passed
// over; the third folder gives "prod". Without it, and with no folders at all, the result is
// nullopt.
TEST(BundledEnv, SkipsUnusableFilesInSearchOrder) {
    TempDir first, second, third;
    fs::create_directory(first.path() / "BUILD_ENV");   // a folder, not a file
    write_file(second.path() / "BUILD_ENV", " \n");    // blank counts as absent
    write_file(third.path() / "BUILD_ENV", "prod");
    EXPECT_EQ(core::env::detail::bundled_env({first.path(), second.path(), third.path()}), "prod");
    EXPECT_EQ(core::env::detail::bundled_env({first.path(), second.path()}), std::nullopt);
    EXPECT_EQ(core::env::detail::bundled_env({}), std::nullopt);
}

// Started by bare name through PATH, argument 0 resolves against the current folder;
// a BUILD_ENV planted there must not choose the backend.
TEST(SearchDirs, IgnoresArgumentZeroThatIsNotTheExecutable) {
    TempDir planted;
    write_file(planted.path() / "tavlin", "not the program");
    write_file(planted.path() / "BUILD_ENV", "prod");
    std::vector<std::string> saved_args = platform::command_line();
    fs::path saved_cwd = fs::current_path();
    fs::current_path(planted.path());
    platform::set_command_line({"tavlin", "--flag"});
    ScopedEnv variable("TAVLIN_ENV", std::nullopt);

    // Both results are taken while argument 0 still resolves against the planted folder; the
    // current folder and arguments are restored before any check.
    std::vector<fs::path> dirs = core::env::detail::search_dirs();
    std::string env = core::env::current_env();

    fs::current_path(saved_cwd);
    platform::set_command_line(saved_args);
    // Only the executable's folder remains, and with TAVLIN_ENV unset the planted "prod" is not
    // read, so the default "dev" comes back.
    EXPECT_EQ(dirs, std::vector<fs::path>{fs::path(platform::executable_path()).parent_path()});
    EXPECT_EQ(env, "dev");
}

TEST(SearchDirs, SymbolicLinkToExecutableResolvesToItsFolder) {
    TempDir dir;
    fs::path exe = platform::executable_path();
    fs::create_symlink(exe, dir.path() / "tavlin");
    std::vector<std::string> saved_args = platform::command_line();
    platform::set_command_line({(dir.path() / "tavlin").string()});
    std::vector<fs::path> dirs = core::env::detail::search_dirs();
    platform::set_command_line(saved_args);
    // The link resolves to the executable's own folder, and the repeated entry is kept rather than
    // merged.
    EXPECT_EQ(dirs, (std::vector<fs::path>{exe.parent_path(), exe.parent_path()}));
}

TEST(Validate, ReturnsMembersUnchanged) {
    for (std::string_view name : core::env::ENVS) {
        EXPECT_EQ(core::env::detail::validate(name, "TAVLIN_ENV"), name);
    }
    // validate does not strip: a trailing blank makes an otherwise valid name fail.
    EXPECT_THROW(core::env::detail::validate("prod ", "TAVLIN_ENV"), base::ValueError);
}

}  // namespace
