#pragma once
// Ed25519 keys whose secret halves anyone has, from RFC 8032's test vectors: tests and the
// test update channel sign manifests with the first (TEST 1), whose public half a test
// build pins; the second (TEST 2) stands for any other key a stranger could sign with.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

using Ed25519Seed = std::array<unsigned char, 32>;

inline constexpr Ed25519Seed RFC8032_TEST1_SEED = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                  0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                  0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
inline constexpr Ed25519Seed RFC8032_TEST2_SEED = {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
                                                  0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
                                                  0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb};

namespace detail {
inline std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed25519_key(const Ed25519Seed& seed) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    if (!key) throw std::runtime_error("not an Ed25519 seed");
    return key;
}
}  // namespace detail

// The 32 raw bytes of the public half of the key made from `seed`.
inline std::string ed25519_public_key(const Ed25519Seed& seed) {
    const auto key = detail::ed25519_key(seed);
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw)
        throw std::runtime_error("no public half");
    return std::string(reinterpret_cast<char*>(raw), len);
}

// The standard base64 of `message`'s Ed25519 signature under the key made from `seed`.
inline std::string sign_with_key(const Ed25519Seed& seed, const std::string& message) {
    const auto key = detail::ed25519_key(seed);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("could not sign");
    unsigned char b64[100];
    const int n = EVP_EncodeBlock(b64, sig, 64);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Signed with the test key, whose public half a test build pins.
inline std::string sign_with_test_key(const std::string& message) { return sign_with_key(RFC8032_TEST1_SEED, message); }

}  // namespace test_support
