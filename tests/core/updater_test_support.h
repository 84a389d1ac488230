/*
 * Holds the fixture and helpers the updater tests build on. UpdaterTest gives each test a fresh
 * temporary root with a private HOME, a dev environment and no update URL override, and installs
 * the shared test CA as the updater's CA bundle; TearDown puts every seam and variable back and
 * deletes the root. UpdateServer runs a Python HTTPS server in a child process that reads its
 * routes from a JSON file the test may rewrite at any time and appends each request as a JSON line
 * for the test to read back. sign makes the signatures those routes serve, and REQUIRE_TEST_KEY
 * skips a test when the build pins a different manifest key.
 */
#pragma once
// What the self-update tests share: a private HOME, a test CA with a loopback HTTPS server
// (tests/core/data/update_server.py) whose routes a test sets, manifests signed with the
// RFC 8032 test key that test builds pin, and the updater's seams reset after each test.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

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
#include "core/internal/updater.h"
#include "core/updater.h"
#include "platform/os.h"

namespace updater_test {

namespace fs = std::filesystem;
using base::Json;

// mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and afterwards
// holds the created directory's name; on failure it throws runtime_error.
inline fs::path make_temp_dir(const std::string& tag) {
    std::string templ = (fs::temp_directory_path() / ("tavlin-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

// Creates missing parent directories first and truncates any existing file, so the file ends up
// holding exactly these bytes.
inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A missing or unreadable file reads as an empty string, so callers cannot tell it apart from an
// empty file.
inline std::string read_file(const fs::path& path) { return base::files::try_read_all(path).value_or(""); }

// Sets an environment variable for the test's lifetime (nothing: unset it).
class ScopedEnv {
public:
    // The old value is saved before the change, so the destructor can put it back; a nullopt value
    // unsets the variable.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // A variable that did not exist before is unset again rather than left set to an empty value.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The RFC 8032 TEST 1 key: its public half is the test build's pinned manifest key.
inline std::string sign(const std::string& message) {
    // Builds an Ed25519 key from a fixed 32-byte seed and signs the message in one step (no digest
    // is named, as Ed25519 requires); the 64-byte signature encodes to 88 base64 characters (4 ×
    // ceil(64 / 3)) with padding and no line break, which fits in b64[100].
    static const unsigned char seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                           0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                           0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    unsigned char b64[100];
    const int n = EVP_EncodeBlock(b64, sig, 64);
    return std::string(reinterpret_cast<char*>(b64), n);
}

// Compares raw bytes with the length given, so the literal is taken as exactly 32 bytes.
inline bool test_key_pinned() {
    return core::updater::internal::manifest_pubkey() ==
           std::string("\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23"
                       "\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a",
                       32);
}

// The do/while(0) makes the macro one statement; GTEST_SKIP returns from the function it appears
// in, so it has to be used directly in the test body.
#define REQUIRE_TEST_KEY()                                                                          \
    do {                                                                                            \
        if (!::updater_test::test_key_pinned())                                                     \
            GTEST_SKIP() << "this build pins a distribution key (TAVLIN_MANIFEST_PUBKEY); the "      \
                            "channel tests sign with the RFC 8032 test key";                        \
    } while (0)

// A CA and a 127.0.0.1/localhost server certificate, made once per test run.
struct TestCa {
    fs::path dir, ca, cert, key;
};

inline const TestCa& test_ca() {
    static const TestCa ca = [] {
        TestCa c;
        c.dir = make_temp_dir("update-ca");
        c.ca = c.dir / "ca.pem";
        c.cert = c.dir / "server.pem";
        c.key = c.dir / "server.key";
        const std::string d = c.dir.string();
        const std::string script =
            "set -e; cd '" + d + "';"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-subj /CN=TavlinTestCA -days 2 2>/dev/null;"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj /CN=localhost 2>/dev/null;"
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf 2>/dev/null";
        auto r = base::process::run({"sh", "-c", script});
        if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
        return c;
    }();
    return ca;
}

// The loopback HTTPS server; routes can change between requests.
class UpdateServer {
public:
    // The empty routes file is written before the child starts, so the server always finds one.
    // The child's stdout is redirected into the pipe, and the first line it prints is read as the
    // port; closing the parent's write end lets the read see end of file if the child exits
    // without printing, and atoi of nothing gives 0, which throws.
    UpdateServer() : dir_(make_temp_dir("update-srv")) {
        set_routes(Json::object());
        const TestCa& ca = test_ca();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script = std::string(TAVLIN_SOURCE_DIR) + "/tests/core/data/update_server.py";
        const std::string routes = (dir_ / "routes.json").string(), log = (dir_ / "requests.jsonl").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execlp("python3", "python3", script.c_str(), routes.c_str(), log.c_str(), ca.cert.c_str(),
                     ca.key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("update server did not start");
    }
    // SIGKILL then waitpid reaps the child before its directory is removed; the error_code keeps
    // remove_all from throwing out of the destructor.
    ~UpdateServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Writing to a temporary name and then renaming swaps the file in one step, so the server
    // never reads a half-written routes file.
    void set_routes(const Json& routes) {
        write_file(dir_ / "routes.json.tmp", routes.dump());
        fs::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
    }
    // Each non-empty line of the request log is parsed as one JSON value; a log that does not
    // exist yet gives no requests.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::istringstream lines(read_file(dir_ / "requests.jsonl"));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A private HOME (so the per-user folder is the test's), a dev build, the test CA, and the
// updater's seams back to normal afterwards.
class UpdaterTest : public ::testing::Test {
protected:
    // HOME points into the new root before anything else runs, so the updater's per-user folder is
    // created inside it; a nullopt value unsets the update URL for the test.
    void SetUp() override {
        root_ = make_temp_dir("updater");
        home_.emplace("HOME", (root_ / "home").string());
        env_.emplace("TAVLIN_ENV", "dev");
        url_.emplace("TAVLIN_UPDATE_URL", std::nullopt);
        fs::create_directories(root_ / "home");
        core::updater::internal::set_ca_bundle_for_tests(test_ca().ca);
    }
    // Every seam goes back to its default, then the variables are restored in the reverse of the
    // order SetUp set them, before the root is removed.
    void TearDown() override {
        namespace in = core::updater::internal;
        in::set_ca_bundle_for_tests(std::nullopt);
        in::set_process_runner_for_tests(std::nullopt);
        in::set_exit_for_tests({});
        in::set_executable_for_tests(std::nullopt);
        in::set_machine_for_tests(std::nullopt);
        in::set_writable_test_for_tests({});
        in::set_publisher_eku_for_tests(std::nullopt);
        platform::set_os_for_tests(std::nullopt);
        url_.reset();
        env_.reset();
        home_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path data_dir() const { return root_ / "home" / ".tavlin"; }
    std::string log_text() const { return read_file(data_dir() / "startup.log"); }

    fs::path root_;
    // Held in optionals so SetUp and TearDown decide when each variable is set and restored,
    // instead of the fixture's construction and destruction.
    std::optional<ScopedEnv> home_, env_, url_;
};

}  // namespace updater_test
