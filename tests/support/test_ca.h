#pragma once
// A certificate authority made at test time (OpenSSL, EC P-256), so HTTPS tests run
// against real certificate and host-name checks without any key material in the tree.
//
// Example:
//   test_support::TestCa ca;
//   auto cert = ca.issue({"IP:127.0.0.1", "DNS:localhost"});
//   ca.write_bundle(dir / "cacert.pem");
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// A server certificate with its private key, both PEM.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Tavlin Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA's own certificate (PEM): what a client trusts.
    const std::string& cert_pem() const { return cert_pem_; }
    // A server certificate, valid from an hour ago for a day, for the given subject
    // alternative names in OpenSSL's form ("IP:127.0.0.1", "DNS:localhost").
    TestCertificate issue(const std::vector<std::string>& alt_names) const;
    // Writes the CA certificate as a one-certificate bundle file.
    void write_bundle(const std::filesystem::path& path) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string cert_pem_;
};

// One CA for the whole test process, its certificate as a bundle file that lives only as
// long as the process (no file in TMPDIR): every test binary's HTTPS tests trust the same
// CA, whichever runs first sets the client's trust up with it.
TestCa& process_ca();
const std::filesystem::path& process_ca_bundle();

}  // namespace test_support
