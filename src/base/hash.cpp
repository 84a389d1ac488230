/*
 * One-shot SHA-256 and SHA-512 digests through OpenSSL's EVP interface, an incremental SHA-256
 * whose context sits behind a void pointer, hex encoding, and random bytes from RAND_bytes. Each
 * OpenSSL failure becomes a RuntimeError, and a failed context allocation becomes a bad_alloc.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <new>

#include "base/error.h"
#include "base/text.h"

namespace base::hash {

namespace {

std::string digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) {
        throw RuntimeError("digest failed");
    }
    // Raw digest bytes, as many as the algorithm gives: 32 for SHA-256, 64 for SHA-512.
    return std::string(reinterpret_cast<const char*>(out), length);
}

EVP_MD_CTX* ctx_of(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // High nibble first, and each byte becomes exactly two digits, so the output is twice as
        // long as the input.
        out.push_back(hex_digit(b >> 4));
        out.push_back(hex_digit(b & 0xF));
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(digest(EVP_sha256(), bytes)); }

std::string sha512_raw(std::string_view bytes) { return digest(EVP_sha512(), bytes); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
        // Freed here because a constructor that throws never runs the destructor.
        EVP_MD_CTX_free(ctx_of(ctx_));
        throw RuntimeError("SHA-256 unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) throw RuntimeError("digest failed");
}

std::string Sha256::hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_of(ctx_), out, &length) != 1) throw RuntimeError("digest failed");
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    // RAND_bytes takes an int count.
    while (done < n) {
        // Chunks of at most 1,048,576 bytes keep the count inside int. n = 2,500,000 takes two
        // full chunks and then 402,848; n = 0 makes no call.
        const std::size_t chunk = std::min<std::size_t>(n - done, 1 << 20);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
            throw RuntimeError("random source failed");
        }
        done += chunk;
    }
    return out;
}

}  // namespace base::hash
