#pragma once
// Ed25519 signature verification (RFC 8032, SHA-512), used to prove that an update
// manifest comes from its publisher. Verification only: nothing here signs or keeps keys.
// No cryptography library is involved beyond SHA-512; the curve arithmetic is our own,
// so the exact acceptance rules (canonical y, S < L, cofactorless equation) are ours too.
//
// Example:
//   bool ok = core::update::ed25519_verify::verify(pubkey32, manifest_bytes, signature64);
#include <string_view>

namespace core::update::ed25519_verify {

// True exactly when `signature` (64 bytes: R then S) is a valid signature of `message`
// under `public_key` (32 bytes). Any other input, wrong lengths and undecodable points
// included, gives false; it never throws. Safe on any thread.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept;

}  // namespace core::update::ed25519_verify
