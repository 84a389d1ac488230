// Ed25519 verification: the published RFC 8032 vectors, random keys and messages signed
// by OpenSSL's own Ed25519, and the encodings our acceptance rules must refuse.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

#include "base/hash.h"
#include "core/update/ed25519_verify.h"

namespace {

using core::update::ed25519_verify::verify;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

struct OpenSslKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

    explicit OpenSslKey(const std::string& seed) {
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()),
                                               seed.size()));
    }
    std::string public_key() const {
        std::string out(32, '\0');
        std::size_t len = out.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
        return out;
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return sig;
    }
    bool openssl_verifies(const std::string& message, const std::string& sig) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
    }
};

struct Vector {
    const char* name;
    const char* secret;
    const char* public_key;
    std::string message;
    const char* signature;
};

std::vector<Vector> rfc8032_vectors() {
    return {
        {"TEST 1 (empty message)", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd"
         "25bf5f0595bbe24655141438e7a100b"},
        {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c3"
         "87b2eaeb4302aeeb00d291612bb0c00"},
        {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594"
         "a7c15e9716ed28dc027beceea1ec40a"},
        {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", base::hash::sha512_raw("abc"),
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303"
         "dca179c138ac17ad9bef1177331a704"},
    };
}

TEST(Ed25519Verify, Rfc8032VectorsVerifyAndAnyFlippedMessageBitFails) {
    for (const Vector& v : rfc8032_vectors()) {
        SCOPED_TRACE(v.name);
        const std::string pk = unhex(v.public_key), sig = unhex(v.signature);
        // The vector is what OpenSSL derives and signs too, so the table itself is right.
        OpenSslKey key(unhex(v.secret));
        ASSERT_EQ(key.public_key(), pk);
        ASSERT_EQ(key.sign(v.message), sig);

        EXPECT_TRUE(verify(pk, v.message, sig));
        if (!v.message.empty()) {
            std::string flipped = v.message;
            flipped[0] ^= 0x01;
            EXPECT_FALSE(verify(pk, flipped, sig));
        }
        std::string bad_sig = sig;
        bad_sig[10] ^= 0x40;
        EXPECT_FALSE(verify(pk, v.message, bad_sig));
        EXPECT_FALSE(verify(pk, v.message + " ", sig));  // the exact bytes, nothing appended
    }
}

TEST(Ed25519Verify, AgreesWithOpenSslOnRandomKeysMessagesAndMutations) {
    std::mt19937_64 rng(20261217);
    auto random_text = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        OpenSslKey key(random_text(32));
        const std::string pk = key.public_key();
        const std::string message = random_text(rng() % 300);
        const std::string sig = key.sign(message);
        EXPECT_TRUE(verify(pk, message, sig)) << "round " << round;

        // A random single-bit change of key, message or signature: OpenSSL is the judge.
        std::string pk2 = pk, msg2 = message, sig2 = sig;
        switch (round % 3) {
            case 0: pk2[rng() % 32] ^= static_cast<char>(1 << (rng() % 8)); break;
            case 1:
                if (!msg2.empty()) {
                    msg2[rng() % msg2.size()] ^= 0x10;
                } else {
                    msg2 = "x";
                }
                break;
            default: sig2[rng() % 64] ^= static_cast<char>(1 << (rng() % 8)); break;
        }
        EXPECT_FALSE(verify(pk2, msg2, sig2)) << "round " << round;
        if (round % 3 != 0) {
            EXPECT_EQ(verify(pk2, msg2, sig2), key.openssl_verifies(msg2, sig2));
        }
    }
}

TEST(Ed25519Verify, MalformedEncodingsAreRefusedWithoutThrowing) {
    const Vector v = rfc8032_vectors()[1];
    const std::string pk = unhex(v.public_key), sig = unhex(v.signature);

    EXPECT_FALSE(verify(pk.substr(0, 31), v.message, sig));
    EXPECT_FALSE(verify(pk + '\0', v.message, sig));
    EXPECT_FALSE(verify(pk, v.message, sig.substr(0, 63)));
    EXPECT_FALSE(verify(pk, v.message, sig + '\0'));
    EXPECT_FALSE(verify("", "", ""));

    // S + L verifies the same equation mod L, yet a non-reduced S must be refused.
    {
        std::string s_plus_l = sig;
        const std::string L = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        int carry = 0;
        for (int i = 0; i < 32; ++i) {
            int sum = static_cast<unsigned char>(s_plus_l[32 + i]) + static_cast<unsigned char>(L[i]) + carry;
            s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
            carry = sum >> 8;
        }
        ASSERT_EQ(carry, 0);
        EXPECT_FALSE(verify(pk, v.message, s_plus_l));
    }

    // y >= p in the key's low 255 bits: p itself and 2^255 - 1 are both non-canonical.
    const std::string y_is_p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const std::string y_max = std::string(31, '\xff') + '\x7f';
    EXPECT_FALSE(verify(y_is_p, v.message, sig));
    EXPECT_FALSE(verify(y_max, v.message, sig));

    // y = 1 gives x = 0: with sign bit 1 there is no such point; with sign bit 0 it is the
    // neutral point, which decodes, so [S]B = R must hold for the pair below.
    const std::string one_sign1 = std::string(1, '\x01') + std::string(30, '\0') + '\x80';
    const std::string neutral = std::string(1, '\x01') + std::string(31, '\0');
    EXPECT_FALSE(verify(one_sign1, "", sig));
    // With A neutral, h·A vanishes: R = [S]B with S = 1 is the base point itself.
    const std::string base_point = unhex("5866666666666666666666666666666666666666666666666666666666666666");
    const std::string s_one = std::string(1, '\x01') + std::string(31, '\0');
    EXPECT_TRUE(verify(neutral, "any message", base_point + s_one));
    EXPECT_FALSE(verify(one_sign1, "any message", base_point + s_one));

    // y = p + 1 is the neutral point's y written non-canonically. Decoded loosely it would be
    // the neutral key, under which R = neutral, S = 0 verifies every message.
    const std::string y_p_plus_1 = std::string(1, '\xee') + std::string(30, '\xff') + '\x7f';
    const std::string forged = neutral + std::string(32, '\0');
    EXPECT_TRUE(verify(neutral, "any message", forged));
    EXPECT_FALSE(verify(y_p_plus_1, "any message", forged));

    // An R that does not decode (y = p) fails although the key is good.
    EXPECT_FALSE(verify(pk, v.message, y_is_p + sig.substr(32)));
    // A y that is not on the curve (y = 2 has no x) fails the same way.
    const std::string not_on_curve = std::string(1, '\x02') + std::string(31, '\0');
    EXPECT_FALSE(verify(pk, v.message, not_on_curve + sig.substr(32)));
}

}  // namespace
