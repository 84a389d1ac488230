/*
 * Makes an EC P-256 certificate authority in memory with OpenSSL and issues server certificates
 * signed by it, returning everything as PEM text. new_key, new_cert and add_ext build each
 * certificate; the CA constructor signs its own, while issue signs a new server certificate with
 * the CA's key and names the CA as issuer. The key pair lives in the hidden Keys struct and the CA
 * certificate's PEM is cached at construction. One process-wide CA and a memory-backed bundle of
 * its certificate are made lazily on first use.
 */
#include "support/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

// Every OpenSSL failure becomes a runtime_error prefixed with "test CA: ".
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

// Deleters so the unique_ptr aliases below free keys and certificates through OpenSSL.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation");
    return key;
}

// The BIO's data pointer refers to the BIO's own buffer, so the text is copied into a string
// before the BIO is freed.
std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("certificate PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(n));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("key PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(n));
}

// The context names both issuer and subject because "hash" reads the subject's key and
// "keyid:always" reads the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Gives a certificate with only a subject CN, public key, serial and a validity window running
// from an hour before now to a day after; the caller sets the issuer and extensions and signs it.
Cert new_cert(const std::string& cn, EVP_PKEY* key) {
    // Shared by every certificate this process makes, CA or server, so no two of them carry the
    // same serial.
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    if (!cert) fail("certificate");
    // The version field counts from zero, so 2 marks an X.509 v3 certificate, which extensions
    // need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    return cert;
}

}  // namespace

// Defined only in this file, so the header needs no OpenSSL types.
struct TestCa::Keys {
    Key key;
    Cert cert;
};

// Self-signed: the issuer name is its own subject, its extensions name itself as issuer, and its
// own key signs it.
TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->cert = new_cert(common_name, keys_->key.get());
    X509_set_issuer_name(keys_->cert.get(), X509_get_subject_name(keys_->cert.get()));
    add_ext(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) == 0) fail("CA signature");
    cert_pem_ = pem_of(keys_->cert.get());
}

// Defaulted here, where Keys is complete, as the unique_ptr deleter needs.
TestCa::~TestCa() = default;

// Each server certificate gets a new key of its own.
TestCertificate TestCa::issue(const std::vector<std::string>& alt_names) const {
    Key key = new_key();
    std::string cn = alt_names.empty() ? "test server" : alt_names.front().substr(alt_names.front().find(':') + 1);
    Cert cert = new_cert(cn, key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
    add_ext(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!alt_names.empty()) {
        std::string san;
        for (const auto& n : alt_names) san += (san.empty() ? "" : ",") + n;
        add_ext(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
    }
    // Signed with the CA's key, not the server's, so it chains to the CA certificate.
    if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) fail("server signature");
    return {pem_of(cert.get()), pem_of(key.get())};
}

void TestCa::write_bundle(const std::filesystem::path& path) const {
    // Truncates any existing file; a failed write shows up at the flush and throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << cert_pem_;
    if (!out.flush()) fail("bundle write");
}

TestCa& process_ca() {
    // A function-local static, made on first call; C++ makes that first initialisation safe across
    // threads.
    static TestCa ca("Tavlin Test Process CA");
    return ca;
}

const std::filesystem::path& process_ca_bundle() {
    // The bundle lives in memory and goes with the process however it ends: a test child
    // that leaves by _exit, or a test killed at its time-out, leaves no file behind. Its
    // name is the descriptor under the process's own /proc folder, which any reader (this
    // process or a child it starts) opens as a file of its own.
    struct Bundle {
        std::filesystem::path path;
        Bundle() {
            const int fd = ::memfd_create("tavlin_test_ca.pem", MFD_CLOEXEC);
            if (fd < 0) fail("bundle memfd");
            const std::string& pem = process_ca().cert_pem();
            // Writes until the whole PEM is in, retrying after EINTR; a zero-byte write counts as
            // failure.
            for (std::size_t done = 0; done < pem.size();) {
                const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) fail("bundle write");
                done += std::size_t(n);
            }
            // Built from the process id rather than "self", so a child opening this path reads
            // this process's descriptor, not its own.
            path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
        }
    };
    // Made once on first call; every later call returns the same path.
    static const Bundle made;
    return made.path;
}

}  // namespace test_support
