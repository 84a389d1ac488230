#pragma once
// Which backend environment this build was made for. A packaged build carries the name
// in the BUILD_ENV data file beside the executable; a run without that file falls back
// to TAVLIN_ENV and then to "dev". Nothing is cached: every call looks again.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::env {

inline constexpr std::array<std::string_view, 3> ENVS = {"dev", "stage", "prod"};

// The environment name. Throws ValueError for a name outside ENVS (in the file or the
// variable) and UnicodeDecodeError (a ValueError) for a BUILD_ENV that is not UTF-8.
std::string current_env();

// Raised for a data file whose bytes are not UTF-8.
class UnicodeDecodeError : public base::ValueError {
public:
    explicit UnicodeDecodeError(const std::string& message)
        : base::ValueError("UnicodeDecodeError", message) {}
};

}  // namespace core::env
