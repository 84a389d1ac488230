#pragma once
// Digests and random bytes (OpenSSL).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::hash {

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for streamed files.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string hex_digest();  // once

private:
    void* ctx_;
};

std::string sha512_raw(std::string_view bytes);
std::string to_hex(std::string_view bytes);
// Cryptographically random bytes; throws RuntimeError when the source fails.
std::string random_bytes(std::size_t n);

}  // namespace base::hash
