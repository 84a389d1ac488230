/*
 * Tests how core::session_store saves, loads and clears a JSON session kept as one vault item
 * under SERVICE and ACCOUNT. The backend comes from a selector, which the tests replace through
 * set_backend_selector with in-memory fakes: FakeVault holds items in a map, and FakeChain only
 * exposes members. World gives each test a fresh HOME and a selected Libsecret fake. The tests
 * cover which backend kinds count as secure, the move of a legacy .tavlin/session.json into the
 * vault and its removal, the swallowing of vault failures, and runs against the real Secret
 * Service, one of them in a child process whose bus leads nowhere.
 */
#include "core/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "core/internal/session_store.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "platform/os.h"
#include "platform/vault.h"
#include "support/rerun.h"

namespace {

namespace fs = std::filesystem;
namespace ss = core::session_store;
using base::Json;
using ss::detail::BackendKind;
using ss::detail::VaultBackend;
using test_support::ScopedEnv;
using test_support::TempDir;

// A vault of one kind whose items live in memory; each operation can be made to fail.
class FakeVault : public VaultBackend {
public:
    explicit FakeVault(BackendKind kind) : kind_(kind) {}
    BackendKind kind() const override { return kind_; }
    std::optional<std::string> get_password(const std::string& service, const std::string& account) override {
        // fail_get throws before the lookup, and a missing service and account pair gives an empty
        // optional rather than an error.
        if (fail_get) throw base::RuntimeError("locked");
        const auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void set_password(const std::string& service, const std::string& account, const std::string& value) override {
        if (fail_set) throw base::RuntimeError("refused");
        items[{service, account}] = value;
    }
    void delete_password(const std::string& service, const std::string& account) override {
        // Deleting an absent item throws just like a forced failure, so clear_session has to
        // tolerate the throw when no session is stored.
        if (fail_delete || items.erase({service, account}) == 0) throw base::RuntimeError("no item");
    }

    // Reads the single item the session store uses, or an empty optional when it is absent.
    std::optional<std::string> item() const {
        const auto it = items.find({std::string(ss::SERVICE), std::string(ss::ACCOUNT)});
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    std::map<std::pair<std::string, std::string>, std::string> items;
    bool fail_get = false, fail_set = false, fail_delete = false;

private:
    BackendKind kind_;
};

// Reports the Chain kind and lists its members. Its own password calls throw std::logic_error, so
// the chain can only be used through members().
class FakeChain : public VaultBackend {
public:
    explicit FakeChain(std::vector<std::shared_ptr<VaultBackend>> members, bool broken = false)
        : members_(std::move(members)), broken_(broken) {}
    BackendKind kind() const override { return BackendKind::Chain; }
    std::vector<std::shared_ptr<VaultBackend>> members() const override {
        // broken makes members() throw, which covers the "members unreadable" case.
        if (broken_) throw std::runtime_error("chain unreadable");
        return members_;
    }
    std::optional<std::string> get_password(const std::string&, const std::string&) override { throw std::logic_error("chain read"); }
    void set_password(const std::string&, const std::string&, const std::string&) override { throw std::logic_error("chain write"); }
    void delete_password(const std::string&, const std::string&) override { throw std::logic_error("chain delete"); }

private:
    std::vector<std::shared_ptr<VaultBackend>> members_;
    bool broken_;
};

// Installs a backend selector for its lifetime, and the destructor resets the selector to an empty
// optional so that later tests see the default.
class Selected {
public:
    explicit Selected(ss::detail::BackendSelector selector) { ss::detail::set_backend_selector(std::move(selector)); }
    ~Selected() { ss::detail::set_backend_selector(std::nullopt); }
};

std::shared_ptr<FakeVault> vault(BackendKind kind) { return std::make_shared<FakeVault>(kind); }

TEST(SessionBackendChoice, OnlyAllowListedKindsCount) {
    const auto keychain = vault(BackendKind::MacKeychain);
    const auto plain = vault(BackendKind::PlainFile);
    struct Case {
        const char* why;
        ss::detail::BackendSelector selector;
        std::shared_ptr<VaultBackend> expected;
    };
    // Each case pairs a selector with the backend secure_backend must return, and nullptr where no
    // secure vault may be used. Chains are searched in member order for the first allowed kind and
    // are not descended into when nested. A throwing selector, a null result or unreadable members
    // give nullptr rather than an exception.
    std::vector<Case> cases = {
        {"plain-file member passed over for the keychain behind it",
         [&] { return std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{plain, keychain}); },
         keychain},
        {"the chain's order decides", [&] {
             return std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{keychain, vault(BackendKind::KWallet)});
         }, keychain},
        {"chain without an allowed member",
         [&] { return std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{plain, vault(BackendKind::Other)}); },
         nullptr},
        {"empty chain", [] { return std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{}); }, nullptr},
        {"a chain inside a chain is no vault", [&] {
             auto inner = std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{keychain});
             return std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{inner});
         }, nullptr},
        {"members unreadable", [&] { return std::make_shared<FakeChain>(std::vector<std::shared_ptr<VaultBackend>>{keychain}, true); }, nullptr},
        {"plain file alone", [&] { return plain; }, nullptr},
        {"stores nothing", [] { return vault(BackendKind::NoStorage); }, nullptr},
        {"unknown kind", [] { return vault(BackendKind::Other); }, nullptr},
        {"selection fails", []() -> std::shared_ptr<VaultBackend> { throw std::runtime_error("no config"); }, nullptr},
        {"nothing selected", [] { return std::shared_ptr<VaultBackend>(); }, nullptr},
    };
    // Each of these five kinds, selected alone, is returned as the same object.
    for (BackendKind kind : {BackendKind::MacKeychain, BackendKind::WindowsCredentialManager, BackendKind::SecretService,
                             BackendKind::Libsecret, BackendKind::KWallet}) {
        const auto single = vault(kind);
        cases.push_back({"one allowed kind", [single] { return single; }, single});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The Selected is built inside the loop, so each case's selector is removed before the
        // next case is installed.
        Selected selected(c.selector);
        EXPECT_EQ(ss::detail::secure_backend(), c.expected);
    }
}

// A fresh home and a fresh secure fake vault, selected for as long as it lives.
struct World {
    // The init-capture copies the shared pointer, so every selection returns this same fake.
    World() : selected([v = vault] { return v; }) {}
    fs::path legacy() const { return home.path() / ".tavlin" / "session.json"; }
    void seed_legacy(const std::string& content) const {
        fs::create_directories(legacy().parent_path());
        std::ofstream(legacy(), std::ios::binary) << content;
    }
    // symlink_status does not follow links, so a dangling link still counts as present.
    bool legacy_present() const { return fs::symlink_status(legacy()).type() != fs::file_type::not_found; }
    // Writes the item directly, bypassing save_session, so that malformed content can be stored.
    void seed_item(const std::string& text) const { vault->items[{std::string(ss::SERVICE), std::string(ss::ACCOUNT)}] = text; }

    TempDir home;
    ScopedEnv home_var{"HOME", home.path().string()};
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>(BackendKind::Libsecret);
    Selected selected;
};

TEST(SessionStore, SaveLoadClearInTheVault) {
    World w;
    const Json session = base::json::parse(R"({"token": "t0k", "user": {"name": "Zoë 😀"}, "n": 1, "f": 1.0})");
    ss::save_session(session);
    EXPECT_EQ(w.vault->item(), R"({"token": "t0k", "user": {"name": "Zo\u00eb \ud83d\ude00"}, "n": 1, "f": 1.0})");
    EXPECT_EQ(ss::load_session().dump(), session.dump());  // keys, order and number kinds

    ss::save_session(Json{{"token", "second"}});
    EXPECT_EQ(ss::load_session(), (Json{{"token", "second"}}));

    ss::clear_session();
    EXPECT_EQ(w.vault->item(), std::nullopt);
    EXPECT_EQ(ss::load_session(), nullptr);
    EXPECT_NO_THROW(ss::clear_session());  // no item: no error

    // Vault failures never reach the caller.
    w.vault->fail_set = w.vault->fail_delete = w.vault->fail_get = true;
    // With all three operations failing, save and clear return quietly and load reports no
    // session.
    EXPECT_NO_THROW(ss::save_session(session));
    EXPECT_NO_THROW(ss::clear_session());
    EXPECT_EQ(ss::load_session(), nullptr);
}

TEST(SessionStore, ASessionWithANonFiniteNumberIsNotStoredAndTheStoredOneKept) {
    // Stored, it would not read back, and the user would be signed out at the next launch.
    World w;
    ss::save_session(Json{{"token", "t0k"}});
    const auto stored = w.vault->item();
    // 1e999 overflows to infinity, so save_session skips the write and the earlier item stays in
    // place.
    EXPECT_NO_THROW(ss::save_session(base::json::parse(R"({"token": "x", "expires": 1e999})")));
    EXPECT_EQ(w.vault->item(), stored);
    EXPECT_EQ(ss::load_session(), (Json{{"token", "t0k"}}));
}

TEST(SessionStore, ItemThatIsNoObject) {
    World w;
    // Arrays, strings and null are stored as given, but load returns null for them without
    // deleting the item.
    for (const Json& value : {Json::array({1, 2}), Json("text"), Json(nullptr)}) {
        ss::save_session(value);
        EXPECT_EQ(w.vault->item(), base::json::dump(value));  // stored as given
        EXPECT_EQ(ss::load_session(), nullptr);
        EXPECT_EQ(w.vault->item(), base::json::dump(value));  // and left there
    }
    // Unparsable item text also loads as null, and a later save overwrites it.
    w.seed_item("not json");
    EXPECT_EQ(ss::load_session(), nullptr);
    ss::save_session(Json{{"a", 1}});
    EXPECT_EQ(ss::load_session(), (Json{{"a", 1}}));
}

TEST(SessionStore, LegacyFile) {
    // loaded is what load_session returns, item_after is the vault item afterwards, and
    // legacy_left is whether anything is still at the legacy path.
    struct Case {
        const char* why;
        std::function<void(World&)> arrange;
        Json loaded;
        std::optional<std::string> item_after;
        bool legacy_left;
    };
    // In every case but the dangling link, the legacy file is removed. Its compact text is
    // rewritten in the vault's spaced, escaped form, and it goes unread when a vault item exists
    // or the vault cannot be read. Unparsable, non-object or non-UTF-8 content stores nothing, and
    // a refused write loses the session.
    const Case cases[] = {
        {"a legacy object moves into the vault",
         [](World& w) { w.seed_legacy("{\"token\":\"old\",\"name\":\"Jürgen\"}\n"); },
         Json{{"token", "old"}, {"name", "Jürgen"}}, R"({"token": "old", "name": "J\u00fcrgen"})", false},
        {"the vault item wins; the file goes unread",
         [](World& w) {
             w.seed_legacy(R"({"token": "old"})");
             w.seed_item(R"({"token": "new"})");
         },
         Json{{"token", "new"}}, R"({"token": "new"})", false},
        {"a bad item still wins over the file",
         [](World& w) {
             w.seed_legacy(R"({"token": "old"})");
             w.seed_item("[]");
         },
         nullptr, "[]", false},
        {"not JSON", [](World& w) { w.seed_legacy("token=old"); }, nullptr, std::nullopt, false},
        {"a JSON list", [](World& w) { w.seed_legacy(R"([{"token": "old"}])"); }, nullptr, std::nullopt, false},
        {"not UTF-8", [](World& w) { w.seed_legacy("{\"token\": \"\xff\"}"); }, nullptr, std::nullopt, false},
        {"the vault refuses the write: the session is lost, the file still goes",
         [](World& w) {
             w.seed_legacy(R"({"token": "old"})");
             w.vault->fail_set = true;
         },
         nullptr, std::nullopt, false},
        {"the vault cannot be read: the file goes unread",
         [](World& w) {
             w.seed_legacy(R"({"token": "old"})");
             w.vault->fail_get = true;
         },
         nullptr, std::nullopt, false},
        {"a link whose target is missing is left alone",
         [](World& w) {
             fs::create_directories(w.legacy().parent_path());
             fs::create_symlink(w.home.path() / "nowhere.json", w.legacy());
         },
         nullptr, std::nullopt, true},
        {"a fifo in its place is not waited on",
         [](World& w) {
             fs::create_directories(w.legacy().parent_path());
             // ASSERT_EQ inside the lambda only returns from the lambda, so a failed mkfifo lets
             // the case still run.
             ASSERT_EQ(::mkfifo(w.legacy().c_str(), 0600), 0);
         },
         nullptr, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own World, so its home, its vault and its selection start empty.
        World w;
        c.arrange(w);
        EXPECT_EQ(ss::load_session(), c.loaded);
        EXPECT_EQ(w.vault->item(), c.item_after);
        EXPECT_EQ(w.legacy_present(), c.legacy_left);
    }
}

// A link to a readable file is removed without being read: nothing reaches the vault, and the
// target's content is unchanged.
TEST(SessionStore, LegacyLinkIsRemovedAndItsTargetKept) {
    World w;
    const fs::path target = w.home.path() / "elsewhere.json";
    std::ofstream(target) << R"({"token": "someone else's"})";
    fs::create_directories(w.legacy().parent_path());
    fs::create_symlink(target, w.legacy());

    EXPECT_EQ(ss::load_session(), nullptr);
    EXPECT_EQ(w.vault->item(), std::nullopt);
    EXPECT_FALSE(w.legacy_present());
    EXPECT_EQ(base::files::read_all(target), R"({"token": "someone else's"})");
}

TEST(SessionStore, SecondLoadComesFromTheVault) {
    World w;
    w.seed_legacy(R"({"token": "old"})");
    EXPECT_EQ(ss::load_session(), (Json{{"token", "old"}}));
    EXPECT_FALSE(w.legacy_present());
    // The file is gone after the first load, so the same session now comes from the vault item
    // written during the move.
    EXPECT_EQ(ss::load_session(), (Json{{"token", "old"}}));
}

TEST(SessionStore, WithoutSecureVaultNothingIsStoredAndTheFileGoes) {
    World w;
    const auto plain = std::make_shared<FakeVault>(BackendKind::PlainFile);
    // Declared after World, this Selected overrides its selection, so the PlainFile fake counts as
    // no secure vault. World's own fake must also stay empty.
    Selected selected([plain] { return plain; });
    using Op = std::function<void()>;
    const std::pair<const char*, Op> ops[] = {
        {"load", [] { EXPECT_EQ(ss::load_session(), nullptr); }},
        {"save", [] { ss::save_session(Json{{"token", "t"}}); }},
        {"clear", [] { ss::clear_session(); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // Seeded again on each pass, because every operation removes the file.
        w.seed_legacy(R"({"token": "old"})");
        op();
        EXPECT_FALSE(w.legacy_present());
        EXPECT_TRUE(plain->items.empty());
        EXPECT_TRUE(w.vault->items.empty());
    }
    EXPECT_EQ(ss::load_session(), nullptr);
}

TEST(SessionStore, ExistenceTestErrorReachesTheCaller) {
    // A per-user folder path too long to test: not the same as an absent file.
    World w;
    // A 5000-character folder name is far beyond usual file-name limits, so testing for the file
    // fails with an error other than absence, and load_session raises it as OSError.
    const std::string long_home = w.home.path().string() + "/" + std::string(5000, 'h');
    ScopedEnv home("HOME", long_home);
    EXPECT_THROW(ss::load_session(), base::OSError);
    // save and clear only ever try to remove the file, and ignore that failing.
    EXPECT_NO_THROW(ss::save_session(Json{{"token", "t"}}));
    EXPECT_NO_THROW(ss::clear_session());
}

// The real Secret Service: gnome-keyring on the test's own session bus (scripts/test
// starts one). One test, because every run shares the one item.
TEST(SessionVault, RealSecretService) {
    // Skips rather than fails on machines without a Secret Service on the session bus.
    if (!platform::vault::secret_service_available()) {
        GTEST_SKIP() << "no Secret Service on the session bus: run under dbus-run-session with an unlocked "
                        "gnome-keyring (scripts/test does)";
    }
    try {
        // A probe of this process's own: runs side by side on one bus never share it.
        const std::string probe = "com.pelmo.desktop.test-probe-" + std::to_string(::getpid());
        // A write followed by a removal shows whether an unlocked collection exists, and any
        // base::Error turns into a skip.
        platform::vault::write(probe, "probe", "x");
        platform::vault::remove(probe, "probe");
    } catch (const base::Error& e) {
        GTEST_SKIP() << "the Secret Service has no unlocked collection (" << e.what()
                     << "): start gnome-keyring with --unlock (scripts/test does)";
    }
    TempDir home;
    ScopedEnv home_var("HOME", home.path().string());
    // Starts by clearing, because the item is shared by every run and may be left over from an
    // earlier one.
    ss::clear_session();
    EXPECT_EQ(ss::load_session(), nullptr);

    const Json session = base::json::parse(R"({"access": "a.b.c", "user": {"name": "Zoë"}, "exp": 1700000000, "r": 0.5})");
    ss::save_session(session);
    EXPECT_EQ(platform::vault::read(std::string(ss::SERVICE), std::string(ss::ACCOUNT)),
              R"({"access": "a.b.c", "user": {"name": "Zo\u00eb"}, "exp": 1700000000, "r": 0.5})");
    EXPECT_EQ(ss::load_session().dump(), session.dump());

    ss::save_session(Json{{"access", "replaced"}});
    EXPECT_EQ(ss::load_session(), (Json{{"access", "replaced"}}));

    ss::clear_session();
    EXPECT_EQ(platform::vault::read(std::string(ss::SERVICE), std::string(ss::ACCOUNT)), std::nullopt);
    EXPECT_NO_THROW(ss::clear_session());

    // A legacy file moves into the real vault and is gone.
    const fs::path legacy = home.path() / ".tavlin" / "session.json";
    fs::create_directories(legacy.parent_path());
    std::ofstream(legacy) << R"({"access": "legacy"})";
    EXPECT_EQ(ss::load_session(), (Json{{"access", "legacy"}}));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(platform::vault::read(std::string(ss::SERVICE), std::string(ss::ACCOUNT)), R"({"access": "legacy"})");
    // Clears the item so the next run starts without a session.
    ss::clear_session();
}

// Run by NoServiceReachableMeansNoVault in a child whose session bus address leads nowhere
// (a fresh process: libsecret keeps the service it found once). Disabled, so it runs only
// when asked for.
TEST(SessionVaultChild, DISABLED_NoServiceReachable) {
    // Only meaningful in the child launched with an unreachable bus address, where no service may
    // be found.
    ASSERT_FALSE(platform::vault::secret_service_available());
    TempDir home;
    ScopedEnv home_var("HOME", home.path().string());
    const fs::path legacy = home.path() / ".tavlin" / "session.json";
    fs::create_directories(legacy.parent_path());
    std::ofstream(legacy) << R"({"access": "legacy"})";
    // Without a vault the legacy file is still removed and nothing loads, and a save afterwards
    // stores nothing.
    EXPECT_EQ(ss::load_session(), nullptr);
    EXPECT_FALSE(fs::exists(legacy));
    ss::save_session(Json{{"access", "x"}});
    EXPECT_EQ(ss::load_session(), nullptr);
}

TEST(SessionVault, NoServiceReachableMeansNoVault) {
    // Reruns this test binary with the disabled child test enabled, its filter selected and the
    // bus address pointing at a missing socket, for at most 60 seconds.
    const base::process::RunResult run =
        base::process::run(test_support::rerun_argv({"--gtest_also_run_disabled_tests",
                                                     "--gtest_filter=SessionVaultChild.DISABLED_NoServiceReachable"},
                                                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavlin-test-bus"}}),
                           {.timeout_seconds = 60.0});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Exit code 0 alone would also follow a skip, so the output must report one passed test and no
    // SKIPPED line.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
}

}  // namespace
