#pragma once
// The RFC 8032 TEST 1 Ed25519 key, whose secret half anyone has: tests and the test update
// channel sign manifests with it, and a test build pins its public half.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

// The standard base64 of `message`'s Ed25519 signature under the test key.
inline std::string sign_with_test_key(const std::string& message) {
    static const unsigned char seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                           0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                           0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("could not sign with the test key");
    unsigned char b64[100];
    const int n = EVP_EncodeBlock(b64, sig, 64);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

}  // namespace test_support
