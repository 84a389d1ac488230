/*
 * Checks base::hash digests against well-known SHA-256 and SHA-512 results, and its random byte
 * source.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace {

namespace h = base::hash;

TEST(Hash, KnownDigests) {
    EXPECT_EQ(h::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(h::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(h::to_hex(h::sha512_raw("abc")),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // to_hex writes two lower-case digits per byte, zero bytes included.
    EXPECT_EQ(h::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");

    h::Sha256 streamed;
    const std::string data(100000, 'x');
    // 100000 bytes in 777-byte pieces is 128 full pieces and a last one of 544 that substr trims,
    // so the streamed digest must match the one-shot digest across uneven boundaries.
    for (std::size_t i = 0; i < data.size(); i += 777) streamed.update(std::string_view(data).substr(i, 777));
    EXPECT_EQ(streamed.hex_digest(), h::sha256_hex(data));
}

TEST(Hash, RandomBytes) {
    EXPECT_EQ(h::random_bytes(0).size(), 0u);
    const std::string a = h::random_bytes(32), b = h::random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
