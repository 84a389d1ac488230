#include "platform/vault.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <string>

#include "base/error.h"

namespace {

// Under scripts/test: gnome-keyring, unlocked, on the test's own session bus.
TEST(SecretServiceVault, ItemLifecycle) {
    if (!platform::vault::secret_service_available()) {
        GTEST_SKIP() << "no Secret Service on the session bus: run under dbus-run-session with an unlocked "
                        "gnome-keyring (scripts/test does)";
    }
    // A service of this process's own, so parallel runs never share the item.
    const std::string service = "com.pelmo.desktop.test-" + std::to_string(::getpid());
    try {
        platform::vault::write(service, "probe", "x");
    } catch (const base::Error& e) {
        GTEST_SKIP() << "the Secret Service has no unlocked collection (" << e.what()
                     << "): start gnome-keyring with --unlock (scripts/test does)";
    }
    EXPECT_TRUE(platform::vault::remove(service, "probe"));

    EXPECT_EQ(platform::vault::read(service, "session"), std::nullopt);
    platform::vault::write(service, "session", R"({"a": "\u00e9"})");
    platform::vault::write(service, "other", "kept apart");
    EXPECT_EQ(platform::vault::read(service, "session"), R"({"a": "\u00e9"})");

    platform::vault::write(service, "session", "Zoë, replaced");  // replaces, never adds a second item
    EXPECT_EQ(platform::vault::read(service, "session"), "Zoë, replaced");
    EXPECT_TRUE(platform::vault::remove(service, "session"));
    EXPECT_EQ(platform::vault::read(service, "session"), std::nullopt);
    EXPECT_FALSE(platform::vault::remove(service, "session"));

    EXPECT_EQ(platform::vault::read(service, "other"), "kept apart");
    EXPECT_TRUE(platform::vault::remove(service, "other"));
}

#ifndef NDEBUG
// The GTK loop owns the default main context; a vault call there could wait on an unlock
// prompt with every window frozen. Checked only where assertions are compiled in.
TEST(SecretServiceVaultDeathTest, RefusedOnTheGuiThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            g_main_context_acquire(g_main_context_default());
            (void)platform::vault::read("com.pelmo.desktop.test", "session");
        },
        "g_main_context_is_owner");
}
#endif

}  // namespace
