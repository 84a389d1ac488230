#pragma once
// Number texts. Locale-free on purpose: the window kit sets the process locale, and a
// decimal comma would corrupt CSV files and log lines. Only std::to_chars is used.
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "base/json.h"

namespace base::numbers {

// Shortest text that reads back to the same double, with ".0" on whole values and the
// exponent form outside 1e-4 <= |x| < 1e16: "5.0", "0.0001", "1e-05", "2.5e-05", "1e+16",
// "-0.0"; "nan", "inf", "-inf" (no sign on NaN).
std::string shortest(double x);

// 16 significant digits, as %.16g: "0.1", "1e+16", "1.234567890123457e-05", "-0"; "nan".
std::string g16(double x);

// Fixed with n decimals, correctly rounded from the exact binary value (ties to even):
// fixed(0.125, 2) == "0.12"; fixed(-0.001, 2) == "-0.00"; "nan" without a sign.
std::string fixed(double x, int decimals);

// Rounds to n decimals by the exact value, ties to even; a non-finite x is returned as is.
double round_half_even(double x, int decimals);

// Whole numbers, of any integer type: integer(64) == "64", integer(-1) == "-1".
std::string integer(std::int64_t n);
std::string integer(std::uint64_t n);
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
std::string integer(T n) {
    if constexpr (std::is_signed_v<T>) {
        return integer(static_cast<std::int64_t>(n));
    } else {
        return integer(static_cast<std::uint64_t>(n));
    }
}

// A whole number with zeros before its digits up to `width` digits, the sign before them:
// zero_padded(7, 2) == "07", zero_padded(-5, 3) == "-005", zero_padded(2024, 2) == "2024".
std::string zero_padded(std::int64_t n, int width);

// The text of a JSON scalar as log lines show it: 180, 2.5, True, False, None, and a
// string as it stands.
std::string json_scalar_text(const Json& value);

}  // namespace base::numbers
