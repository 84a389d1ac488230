#pragma once
// What the self-update tests share: a private HOME, the loopback HTTPS server with the
// process's test CA, manifests signed with the
// RFC 8032 test key that test builds pin, and the updater's seams reset after each test.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/process.h"
#include "core/update/internal/updater.h"
#include "core/update/updater.h"
#include "platform/https.h"
#include "platform/os.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/selected_os.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_key.h"

namespace updater_test {

namespace fs = std::filesystem;
using base::Json;
using test_support::ScopedEnv;

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const fs::path& path) { return base::files::try_read_all(path).value_or(""); }

// Marks `folder` (created) as an apply marks its extraction folder.
inline void mark_update_folder(const fs::path& folder) {
    fs::create_directories(folder);
    const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + folder.string());
    core::update::updater::detail::write_update_folder_mark(fd.get(), folder.filename().string());
}

// Polls every 50 ms until `path` exists or `seconds` passed.
inline bool wait_until_exists(const fs::path& path, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Signed with the RFC 8032 TEST 1 key: its public half is the test build's pinned manifest key.
inline std::string sign(const std::string& message) { return test_support::sign_with_test_key(message); }

inline const std::string& test_public_key() {
    static const std::string key(
        "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23"
        "\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a",
        32);
    return key;
}

// The channel tests sign with the RFC 8032 test key; the build itself trusts no such key,
// so each test that signs puts it in place for its own length only.
class TestKeyScope {
public:
    explicit TestKeyScope(std::optional<std::string> key = test_public_key()) {
        core::update::change_seams([&](auto& s) { s.manifest_key = std::move(key); });
    }
    ~TestKeyScope() { core::update::change_seams([](auto& s) { s.manifest_key.reset(); }); }
    TestKeyScope(const TestKeyScope&) = delete;
    TestKeyScope& operator=(const TestKeyScope&) = delete;
};

#define REQUIRE_TEST_KEY() ::updater_test::TestKeyScope tavlin_test_key_scope_

// The shared loopback HTTPS server with a certificate from the process's test CA. Paths
// without an answer get 404 here, as a static-file host would give.
class UpdateServer {
public:
    UpdateServer() : server_(test_support::process_ca().issue({"IP:127.0.0.1", "DNS:localhost"})) {}
    std::string url() const { return server_.url(""); }
    void answer(const std::string& path, test_support::Answer a) { server_.answer(path, std::move(a)); }
    void answer(const std::string& path, const std::string& body) {
        test_support::Answer a;
        a.body = body;
        server_.answer(path, std::move(a));
    }
    void missing(const std::string& path) {
        test_support::Answer a;
        a.status = 404;
        a.reason = "Not Found";
        server_.answer(path, std::move(a));
    }
    // The manifest, and beside it `signature` or no signature at all (404).
    void serve_manifest(const std::string& manifest, const std::optional<std::string>& signature) {
        answer("/tavlin-manifest.json", manifest);
        if (signature)
            answer("/tavlin-manifest.json.sig", *signature);
        else
            missing("/tavlin-manifest.json.sig");
    }
    std::vector<test_support::RecordedRequest> requests() const { return server_.requests(); }
    // Lets held answers go on (see test_support::Answer::body_holds).
    void release() { server_.release(); }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }

private:
    test_support::HttpsServer server_;
};

// A private HOME (so the per-user folder is the test's), a dev build, the test CA, and the
// updater's seams back to normal afterwards.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_dir_.emplace();
        root_ = root_dir_->path();
        home_.emplace("HOME", (root_ / "home").string());
        env_.emplace("TAVLIN_ENV", "dev");
        url_.emplace("TAVLIN_UPDATE_URL", std::nullopt);
        fs::create_directories(root_ / "home");
        platform::https::init_tls_trust(test_support::process_ca_bundle());
    }
    void TearDown() override {
        namespace in = core::update::updater::detail;
        in::wait_for_leftover_sweep();  // it logs into this test's HOME and looks at its seams
        core::update::set_seams({});
        url_.reset();
        env_.reset();
        home_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path data_dir() const { return root_ / "home" / ".tavlin"; }
    std::string log_text() const { return read_file(data_dir() / "startup.log"); }

    std::optional<test_support::TempDir> root_dir_;
    fs::path root_;
    std::optional<ScopedEnv> home_, env_, url_;
    test_support::SelectedOs os_;
};

}  // namespace updater_test
