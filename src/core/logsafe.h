#pragma once
// Masks the values of secret parameters (sign-in tokens and codes, one-time codes,
// password-reset codes, passwords) in diagnostic text, so they never reach the
// diagnostics log that users send to support.
#include <string>
#include <string_view>

namespace core::logsafe {

// Replaces each secret value by "***" in both written forms, name=value (URL queries
// and fragments) and 'name': 'value' (JSON objects, printed maps). Names match in any
// letter case and stay as written; nothing else changes, line breaks included. Applying
// it to its own result changes nothing. Bytes that are not UTF-8 pass through unchanged.
std::string redact(std::string_view msg);

}  // namespace core::logsafe
