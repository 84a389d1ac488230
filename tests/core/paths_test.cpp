#include "core/internal/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.h"
#include "core/shell_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Os;
using shell_test::EnvVar;
using shell_test::SelectedOs;
using shell_test::TempDir;

TEST(Paths, PerUserFolderFollowsHomeAndTouchesNothing) {
    TempDir home;
    EnvVar h("HOME", home.path().string());
    EXPECT_EQ(core::paths::data_dir(), home.path() / ".tavlin");
    EXPECT_EQ(core::paths::diag_log_path(), home.path() / ".tavlin" / "startup.log");
    EXPECT_TRUE(fs::is_empty(home.path()));

    TempDir other;
    EnvVar h2("HOME", other.path().string());
    EXPECT_EQ(core::paths::data_dir(), other.path() / ".tavlin");
}

TEST(Paths, WithoutHomeTheAccountDatabaseAnswers) {
    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvVar h("HOME", value);
        EXPECT_EQ(core::paths::data_dir(), fs::path(entry->pw_dir) / ".tavlin");
    }
}

TEST(Paths, LinuxLogIgnoresLocalAppData) {
    TempDir home;
    EnvVar h("HOME", home.path().string());
    EnvVar l("LOCALAPPDATA", "/somewhere/else");
    EXPECT_EQ(core::paths::diag_log_path(), home.path() / ".tavlin" / "startup.log");
}

TEST(Paths, WindowsLogLocation) {
    SelectedOs windows(Os::Windows);
    EnvVar profile("USERPROFILE", "/users/ana");
    EnvVar drive("HOMEDRIVE", std::nullopt);
    EnvVar home_path("HOMEPATH", std::nullopt);
    {
        EnvVar l("LOCALAPPDATA", "/users/ana/AppData/Local");
        EXPECT_EQ(core::paths::diag_log_path(), fs::path("/users/ana/AppData/Local/Tavlin/startup.log"));
    }
    for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvVar l("LOCALAPPDATA", unset);
        EXPECT_EQ(core::paths::diag_log_path(), fs::path("/users/ana/Tavlin/startup.log"));
    }
    EnvVar relative("LOCALAPPDATA", "rel");
    EXPECT_EQ(core::paths::diag_log_path(), fs::path("rel/Tavlin/startup.log"));
    EXPECT_EQ(core::paths::data_dir(), fs::path("/users/ana/.tavlin"));
}

TEST(Paths, WindowsHomeFallsBackToDriveAndPathThenFails) {
    SelectedOs windows(Os::Windows);
    EnvVar profile("USERPROFILE", std::nullopt);
    EnvVar l("LOCALAPPDATA", std::nullopt);
    {
        EnvVar drive("HOMEDRIVE", "C:");
        EnvVar home_path("HOMEPATH", "/Users/ana");
        EXPECT_EQ(core::paths::diag_log_path(), fs::path("C:/Users/ana/Tavlin/startup.log"));
    }
    EnvVar drive("HOMEDRIVE", std::nullopt);
    EnvVar home_path("HOMEPATH", std::nullopt);
    EXPECT_THROW(core::paths::diag_log_path(), base::KeyError);
    EXPECT_THROW(core::paths::data_dir(), base::KeyError);
    EnvVar local("LOCALAPPDATA", "/local");
    EXPECT_EQ(core::paths::diag_log_path(), fs::path("/local/Tavlin/startup.log"));
}

}  // namespace
