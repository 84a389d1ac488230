/*
 * Tests the deletion-pending flag stored as JSON at `.tavlin/deletion_pending.json` under HOME:
 * what `get_deletion_pending` returns for each stored content, the exact bytes
 * `set_deletion_pending` writes, and that `clear_deletion_pending` removes the file. Other tests
 * check that a non-finite number or a read error leaves the stored flag in place. Each test gets a
 * fresh temporary HOME from the fixture, so no file carries over from one test to the next.
 */
#include "core/deletion_pending.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "support/scoped_env.h"
#include "support/seccomp.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using test_support::ScopedEnv;
using test_support::TempDir;

class DeletionPending : public ::testing::Test {
protected:
    fs::path file() const { return home_.path() / ".tavlin" / "deletion_pending.json"; }
    std::string bytes() const { return base::files::read_all(file()); }
    // Writes raw bytes straight to the file, bypassing the setter, so malformed content can be
    // planted; the stream truncates, so each case replaces the previous one.
    void seed(const std::string& content) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << content;
    }

    // Declared before `home_var_` on purpose: members are built in declaration order, and HOME is
    // set from this directory's path.
    TempDir home_;
    ScopedEnv home_var_{"HOME", home_.path().string()};
};

TEST_F(DeletionPending, StoredFileReadsBack) {
    struct Case {
        const char* why;
        std::string content;
        Json expected;
    };
    const Case cases[] = {
        {"a user", R"({"username": "bob"})", Json{{"username", "bob"}}},
        {"further members are not passed on", R"({"extra": 1, "username": "ana", "z": [1]})", Json{{"username", "ana"}}},
        {"blanks only still name someone", R"({"username": "   "})", Json{{"username", "   "}}},
        {"empty name", R"({"username": ""})", nullptr},
        {"name not text", R"({"username": 5})", nullptr},
        {"no name", R"({"user": "bob"})", nullptr},
        {"a list", R"(["bob"])", nullptr},
        {"not JSON", R"({"username": )", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        seed(c.content);
        // Only a non-empty string under "username" yields a value, e.g. `{"username": 5}` gives
        // null; extra members are dropped.
        EXPECT_EQ(core::deletion_pending::get_deletion_pending(), c.expected);
    }
    // With the file gone, the getter returns null rather than failing.
    fs::remove(file());
    EXPECT_EQ(core::deletion_pending::get_deletion_pending(), nullptr);
}

TEST_F(DeletionPending, SetWritesOneLineAndReplaces) {
    core::deletion_pending::set_deletion_pending("bob");
    EXPECT_EQ(bytes(), R"({"username": "bob"})");
    core::deletion_pending::set_deletion_pending("zoë");
    EXPECT_EQ(bytes(), R"({"username": "zo\u00eb"})");
    EXPECT_EQ(core::deletion_pending::get_deletion_pending(), (Json{{"username", "zoë"}}));

    // Whatever the page passes is written; what is not a non-empty text reads as nothing.
    for (const Json& odd : {Json(""), Json(5), Json(2.0), Json(nullptr), Json::array({1})}) {
        core::deletion_pending::set_deletion_pending(odd);
        // The setter dumps the value as given, e.g. `Json(5)` becomes `{"username": 5}`, which the
        // getter then reports as null.
        EXPECT_EQ(bytes(), "{\"username\": " + base::json::dump(odd) + "}");
        EXPECT_EQ(core::deletion_pending::get_deletion_pending(), nullptr);
    }
}

TEST_F(DeletionPending, ANonFiniteNumberIsNotWrittenAndTheFlagKept) {
    // Written, it would not read back; like any failed write it is ignored.
    core::deletion_pending::set_deletion_pending("bob");
    for (const char* text : {"1e999", "-1e999", "[1, 1e999]"}) {
        EXPECT_NO_THROW(core::deletion_pending::set_deletion_pending(base::json::parse(text))) << text;
        EXPECT_EQ(bytes(), R"({"username": "bob"})") << text;
    }
}

// A flag that cannot be read for a moment is not "nothing pending": the call says why, and
// the flag stays for the next look.
TEST_F(DeletionPending, APassingReadErrorFailsTheCallAndKeepsTheFlag) {
    core::deletion_pending::set_deletion_pending("bob");
    for (const auto& [syscall, err, type] : {std::tuple{long{SYS_openat}, EACCES, "PermissionError"},
                                            std::tuple{long{SYS_read}, EIO, "OSError"}}) {
        SCOPED_TRACE(type);
        try {
            // The chosen syscall fails with `err` only while the callback runs; the getter must
            // throw rather than return null.
            test_support::with_failing_syscall(syscall, err, [] { (void)core::deletion_pending::get_deletion_pending(); });
            ADD_FAILURE() << "the flag read as something";
        } catch (const base::OSError& e) {
            EXPECT_EQ(e.type_name(), type);
            EXPECT_NE(std::string(e.what()).find("deletion_pending.json"), std::string::npos) << e.what();
        }
        // After the failure the stored bytes are untouched and read back normally.
        EXPECT_EQ(bytes(), R"({"username": "bob"})");
        EXPECT_EQ(core::deletion_pending::get_deletion_pending(), (Json{{"username", "bob"}}));
    }
}

TEST_F(DeletionPending, ClearWithAndWithoutFile) {
    // Clearing when no file exists must not throw.
    core::deletion_pending::clear_deletion_pending();
    core::deletion_pending::set_deletion_pending("bob");
    core::deletion_pending::clear_deletion_pending();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(core::deletion_pending::get_deletion_pending(), nullptr);
}

}  // namespace
