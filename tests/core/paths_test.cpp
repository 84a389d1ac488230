/*
 * Tests how core::paths derives the per-user data folder and the startup log path from environment
 * variables, with the operating system forced by SelectedOs in the Windows tests. Outside Windows
 * both paths hang off HOME/.tavlin, and the account database answers when HOME is unset or empty.
 * On Windows the log goes under LOCALAPPDATA/Tavlin, falling back to USERPROFILE and then
 * HOMEDRIVE plus HOMEPATH, and a KeyError is raised when nothing is left.
 */
#include "core/internal/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.h"
#include "support/selected_os.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using platform::Os;
using test_support::ScopedEnv;
using test_support::SelectedOs;
using test_support::TempDir;

TEST(Paths, PerUserFolderFollowsHomeAndTouchesNothing) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(core::paths::data_dir(), home.path() / ".tavlin");
    EXPECT_EQ(core::paths::diag_log_path(), home.path() / ".tavlin" / "startup.log");
    // Working out the paths must create nothing: the fresh home folder is still empty afterwards.
    EXPECT_TRUE(fs::is_empty(home.path()));

    TempDir other;
    // A second HOME must be seen, so data_dir reads the variable on every call.
    ScopedEnv h2("HOME", other.path().string());
    EXPECT_EQ(core::paths::data_dir(), other.path() / ".tavlin");
}

TEST(Paths, WithoutHomeTheAccountDatabaseAnswers) {
    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Both an unset variable (empty optional) and an empty string count as no HOME.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv h("HOME", value);
        EXPECT_EQ(core::paths::data_dir(), fs::path(entry->pw_dir) / ".tavlin");
    }
}

TEST(Paths, LinuxLogIgnoresLocalAppData) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    // Without a Windows selection, LOCALAPPDATA has no effect even when set.
    ScopedEnv l("LOCALAPPDATA", "/somewhere/else");
    EXPECT_EQ(core::paths::diag_log_path(), home.path() / ".tavlin" / "startup.log");
}

TEST(Paths, WindowsLogLocation) {
    SelectedOs windows(Os::Windows);
    ScopedEnv profile("USERPROFILE", "/users/ana");
    ScopedEnv drive("HOMEDRIVE", std::nullopt);
    ScopedEnv home_path("HOMEPATH", std::nullopt);
    {
        ScopedEnv l("LOCALAPPDATA", "/users/ana/AppData/Local");
        EXPECT_EQ(core::paths::diag_log_path(), fs::path("/users/ana/AppData/Local/Tavlin/startup.log"));
    }
    // Unset or empty LOCALAPPDATA falls back to USERPROFILE, so /users/ana gives
    // /users/ana/Tavlin/startup.log.
    for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv l("LOCALAPPDATA", unset);
        EXPECT_EQ(core::paths::diag_log_path(), fs::path("/users/ana/Tavlin/startup.log"));
    }
    // A relative LOCALAPPDATA is used as given, while data_dir still comes from USERPROFILE plus
    // .tavlin.
    ScopedEnv relative("LOCALAPPDATA", "rel");
    EXPECT_EQ(core::paths::diag_log_path(), fs::path("rel/Tavlin/startup.log"));
    EXPECT_EQ(core::paths::data_dir(), fs::path("/users/ana/.tavlin"));
}

TEST(Paths, WindowsHomeFallsBackToDriveAndPathThenFails) {
    SelectedOs windows(Os::Windows);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv l("LOCALAPPDATA", std::nullopt);
    {
        ScopedEnv drive("HOMEDRIVE", "C:");
        ScopedEnv home_path("HOMEPATH", "/Users/ana");
        // HOMEDRIVE "C:" and HOMEPATH "/Users/ana" are joined into C:/Users/ana.
        EXPECT_EQ(core::paths::diag_log_path(), fs::path("C:/Users/ana/Tavlin/startup.log"));
    }
    ScopedEnv drive("HOMEDRIVE", std::nullopt);
    ScopedEnv home_path("HOMEPATH", std::nullopt);
    EXPECT_THROW(core::paths::diag_log_path(), base::KeyError);
    EXPECT_THROW(core::paths::data_dir(), base::KeyError);
    ScopedEnv local("LOCALAPPDATA", "/local");
    // The log path needs no home variable when LOCALAPPDATA is set, so it succeeds where data_dir
    // threw.
    EXPECT_EQ(core::paths::diag_log_path(), fs::path("/local/Tavlin/startup.log"));
}

}  // namespace
