// Only the pinned key signs an update: a manifest signed with any other valid Ed25519 key,
// such as one whose secret half is published, offers nothing, however well formed.
#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;
using test_support::Ed25519Seed;
using test_support::RFC8032_TEST1_SEED;
using test_support::RFC8032_TEST2_SEED;

class ManifestTrust : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        core::update::change_seams([&](auto& s) { s.machine = "x86_64"; });
    }
    std::string state_text() const { return read_file(data_dir() / "update_state.json"); }
};

TEST_F(ManifestTrust, AManifestSignedByAnotherValidKeyIsRefused) {
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    // What a stranger would publish: a newer build from a file of their own.
    const std::string manifest =
        Json{{"sequence", 7},
             {"platforms",
              {{"linux", {{"version", "9.9.9"}, {"file", "Tavlin-9.9.9.tar.gz"}, {"sha256", "0f"}, {"size", 42}}}}}}
            .dump();
    const std::string invalid = "update manifest signature INVALID";
    const struct {
        const char* why;
        Ed25519Seed pinned, signer;
        bool offered;
    } rows[] = {
        {"signed by the pinned key", RFC8032_TEST1_SEED, RFC8032_TEST1_SEED, true},
        {"another valid key signs for a build that pins the test key", RFC8032_TEST1_SEED, RFC8032_TEST2_SEED, false},
        {"the published test key signs for a build that pins another", RFC8032_TEST2_SEED, RFC8032_TEST1_SEED, false},
        {"signed by the other key where it is the pinned one", RFC8032_TEST2_SEED, RFC8032_TEST2_SEED, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove(data_dir() / "startup.log");
        fs::remove(data_dir() / "update_state.json");
        TestKeyScope pinned(test_support::ed25519_public_key(row.pinned));
        server.answer("/tavlin-manifest.json", manifest);
        server.answer("/tavlin-manifest.json.sig", test_support::sign_with_key(row.signer, manifest));

        const auto offer = up::check("1.0.0");
        if (row.offered) {
            ASSERT_TRUE(offer);
            EXPECT_EQ((*offer)["version"], "9.9.9");
            EXPECT_EQ(state_text(), R"({"dev": 7})");
        } else {
            EXPECT_FALSE(offer) << offer->dump();
            EXPECT_NE(log_text().find(invalid), std::string::npos) << log_text();
            // Nothing of the forged manifest is kept: its sequence would refuse the
            // publisher's next real one.
            EXPECT_EQ(state_text(), "");
        }
    }
}

}  // namespace
