/*
 * Checks how version::read finds the one top-level version line of project.toml, and how
 * test_support::write_version and bump_patch change it. Each test writes project text into a fresh
 * TempDir through write_project. It then compares the value read, the bytes on disk, the file's
 * mode, owner or link, or the message of the error thrown. error_of turns a base::ValueError into
 * its message, so that tests can match the exact text.
 */
#include "version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/files.h"
#include "support/temp_dir.h"
#include "support/version_bump.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The name is always project.toml, so a second call in the same TempDir overwrites the first file,
// and earlier returned paths see the new text. Binary mode keeps \r and \r\n exactly as given.
fs::path write_project(const TempDir& dir, const std::string& text) {
    fs::path p = dir.path() / "project.toml";
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

// Any exception other than base::ValueError passes through to the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::ValueError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(VersionRead, Table) {
    TempDir dir;
    // Each expectation is a case that read must handle. Spaces around '=', trailing comments, CRLF
    // or bare CR line ends, and line breaks between key, '=' and value are all accepted. The
    // quoted text comes back verbatim, spaces and newlines included. Indented, single-quoted or
    // differently cased keys are not counted.
    struct Case {
        std::string text;
        std::string expected;
    } table[] = {
        {"[project]\nname = \"x\"\nversion = \"1.4.2\"\n", "1.4.2"},
        {"version=\"1.4.2\"", "1.4.2"},
        {"version = \"1.4.2\"  # shipped\r\nname = \"x\"\r\n", "1.4.2"},
        {"version = \"\"\n", ""},
        {"version = \" 1.4.2 \"\n", " 1.4.2 "},
        {"version\n=\n\"1.4\n.2\"\n", "1.4\n.2"},
        {"name = \"x\"\rversion = \"2.0\"\r", "2.0"},
        {"[a]\n  version = \"9\"\nversion = '8'\nVersion = \"7\"\nversion = \"1.0\"\n", "1.0"},
    };
    for (const Case& c : table) {
        // Streaming c.text names the failing input in the report.
        EXPECT_EQ(version::read(write_project(dir, c.text)), c.expected) << c.text;
    }
}

TEST(VersionRead, CountsOtherThanOneAreErrors) {
    TempDir dir;
    std::string prefix = "expected exactly one top-level `version = \"...\"` line in project.toml, found ";
    // Section headers do not separate keys, so both lines count and the message says 2.
    fs::path two = write_project(dir, "[a]\nversion = \"1\"\n[b]\nversion = \"2\"\n");
    EXPECT_EQ(error_of([&] { version::read(two); }), prefix + "2");
    fs::path none = write_project(dir, "[a]\n  version = \"1\"\nversion = '2'\nVersion = \"3\"\n");
    EXPECT_EQ(error_of([&] { version::read(none); }), prefix + "0");
    // A missing file raises a different error type from a wrong count.
    EXPECT_THROW(version::read(dir.path() / "missing.toml"), base::FileNotFoundError);
}

TEST(VersionRead, DefaultPathIsTheProjectFileInTheCurrentFolder) {
    TempDir dir;
    write_project(dir, "version = \"3.1.4\"\n");
    fs::path saved = fs::current_path();
    // The working directory is switched only around the call, so the later check reads from the
    // saved path.
    fs::current_path(dir.path());
    std::string got = version::read();
    fs::current_path(saved);
    EXPECT_EQ(got, "3.1.4");
    // This holds the repository's own project.toml to the TAVLIN_VERSION macro that the build
    // supplies with TAVLIN_SOURCE_DIR.
    EXPECT_EQ(version::read(fs::path(TAVLIN_SOURCE_DIR) / "project.toml"), TAVLIN_VERSION);
}

TEST(VersionWrite, ReplacesOnlyTheVersionLine) {
    TempDir dir;
    fs::path p = write_project(dir, "[project]\nname = \"x\"\nversion   =   \"1.4.2\" # keep me\nend = 1\n");
    ::chmod(p.c_str(), 0640);
    test_support::write_version("1.4.3", p);
    // Spacing around '=' is reduced to one space each side, while the trailing comment and the
    // other lines stay byte for byte.
    EXPECT_EQ(base::files::read_all(p), "[project]\nname = \"x\"\nversion = \"1.4.3\" # keep me\nend = 1\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    test_support::write_version("2.0\\beta", p);
    EXPECT_EQ(version::read(p), "2.0\\beta");

    fs::path spanning = write_project(dir, "a = 1\r\nversion\r\n=\r\n\"1\"\r\nb = 2\r\n");
    test_support::write_version("5", spanning);
    // The three-line version entry becomes one line, and every CRLF in the file becomes LF.
    EXPECT_EQ(base::files::read_all(spanning), "a = 1\nversion = \"5\"\nb = 2\n");
}

TEST(VersionWrite, KeepsModeAndOwnerWhateverTheUmask) {
    TempDir dir;
    fs::path p = write_project(dir, "version = \"1.0.0\"\n");
    // Group-writable under the usual umask 022, which a plainly created file would lose.
    ASSERT_EQ(::chmod(p.c_str(), 0664), 0);
    // Only root can hand a file to another user, so without root only the mode is checked.
    const bool may_give_away = ::geteuid() == 0;
    const uid_t nobody = 65534;
    if (may_give_away) {
        ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
    // Forcing umask 022 means a newly created file would come out 0644, not 0664.
    const mode_t old_umask = ::umask(022);
    test_support::write_version("1.0.1", p);
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    if (may_give_away) {
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_gid, nobody);
    }
    EXPECT_EQ(version::read(p), "1.0.1");
}

// A project file kept as a link (a shared checkout, say) must be updated where it
// really lives; replacing the link by a copy would leave the real file at the old
// version.
TEST(VersionWrite, WritesThroughALinkToTheRealFile) {
    TempDir dir;
    fs::path real = write_project(dir, "version = \"1.0.0\"\n");
    fs::path link = dir.path() / "linked.toml";
    fs::create_symlink(real, link);
    test_support::write_version("1.0.1", link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(base::files::read_all(real), "version = \"1.0.1\"\n");
}

TEST(VersionWrite, LeavesFileUntouchedWhenCheckFails) {
    TempDir dir;
    const std::string text = "version = \"1\"\nversion = \"2\"\n";
    fs::path p = write_project(dir, text);
    // Two version lines make the write fail before any byte of the file changes.
    EXPECT_THROW(test_support::write_version("3", p), base::ValueError);
    EXPECT_EQ(base::files::read_all(p), text);
}

TEST(BumpPatch, Table) {
    EXPECT_EQ(test_support::bump_patch("1.4.2"), "1.4.3");
    // The last dotted part is read as a number: leading zeros drop, surrounding spaces are
    // ignored, and values wider than 64 bits still carry.
    EXPECT_EQ(test_support::bump_patch("1.4.9"), "1.4.10");
    EXPECT_EQ(test_support::bump_patch("1.4.09"), "1.4.10");
    EXPECT_EQ(test_support::bump_patch("1.4. 7 "), "1.4.8");
    EXPECT_EQ(test_support::bump_patch("1.99999999999999999999999"), "1.100000000000000000000000");
    EXPECT_EQ(error_of([] { test_support::bump_patch("1.4.2-beta"); }),
              "invalid literal for int() with base 10: '2-beta'");
    // An empty last part or a string with no dot at all is rejected.
    EXPECT_THROW(test_support::bump_patch("1.4."), base::ValueError);
    EXPECT_THROW(test_support::bump_patch("14"), base::ValueError);
}

}  // namespace
