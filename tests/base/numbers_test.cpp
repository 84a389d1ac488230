/*
 * Pins the text forms and rounding of base::numbers against fixed expected strings. It covers
 * shortest round-trip text, sixteen-significant-digit text, fixed decimals, half-even rounding,
 * integer and zero-padded text, and the text of JSON values. Each test walks a table and streams
 * the expected text into the failure message, so a failing row names itself. The last test changes
 * the process locale, checks that the output still uses a dot, and then restores the C locale.
 */
#include "base/numbers.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

namespace n = base::numbers;

// Made from a raw bit pattern with std::bit_cast rather than from arithmetic, so exactly these
// bits reach the formatters; every table expects them to print as bare nan.
double sign_bit_nan() { return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000ULL}); }

// The switch between plain and exponent form shows in pairs: 0.0001 stays plain while 1e-05 takes
// an exponent, and 9999999999999998.0 stays plain while 1e16 becomes 1e+16. Whole values keep a
// trailing .0.
TEST(Numbers, ShortestRoundTripText) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {5.0, "5.0"}, {0.0001, "0.0001"}, {1e-05, "1e-05"}, {2.5e-05, "2.5e-05"}, {1e16, "1e+16"},
        {-0.0, "-0.0"}, {0.0, "0.0"}, {13.4, "13.4"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e15 + 0.3, "1000000000000000.2"}, {123456789012345.6, "123456789012345.6"},
        {1.5e300, "1.5e+300"}, {-1e-300, "-1e-300"}, {5e-324, "5e-324"}, {1234.5, "1234.5"},
        {9999999999999998.0, "9999999999999998.0"}, {-37.5, "-37.5"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {sign_bit_nan(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(n::shortest(c.x), c.text) << c.text;
}

// Unlike shortest, whole values drop the .0 and -0.0 prints as -0. Also, 0.30000000000000004 reads
// 0.3 because only sixteen significant digits are kept.
TEST(Numbers, SixteenSignificantDigits) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"}, {1e16, "1e+16"}, {1.234567890123457e-05, "1.234567890123457e-05"}, {100.0, "100"},
        {1e-7, "1e-07"}, {-0.0, "-0"}, {0.30000000000000004, "0.3"}, {123456789.0, "123456789"},
        {1e15, "1000000000000000"}, {static_cast<double>(0.1f), "0.1000000014901161"}, {sign_bit_nan(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(n::g16(c.x), c.text) << c.text;
}

// The double nearest 2.675 lies just below it, so it rounds down to 2.67, and 1.005 likewise goes
// to 1.00. 0.125 and 0.375 are exact ties and go to the even digit, giving 0.12 and 0.38.
TEST(Numbers, FixedRoundsTheExactValueTiesToEven) {
    struct Case {
        double x;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {-0.001, 2, "-0.00"}, {-0.0, 2, "-0.00"}, {2.675, 2, "2.67"},
        {1.005, 2, "1.00"}, {1e20, 2, "100000000000000000000.00"}, {1.5, 0, "2"}, {2.5, 0, "2"},
        {1536.0 / 1024, 1, "1.5"}, {sign_bit_nan(), 2, "nan"}, {std::numeric_limits<double>::infinity(), 1, "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(n::fixed(c.x, c.decimals), c.text) << c.text;
}

// A negative decimals count rounds to that power of ten. At -2, 1250.0 is a tie between 1200 and
// 1300 and takes the even 1200, while 1250.4 is past the half and gives 1300.
TEST(Numbers, RoundHalfEvenByTheExactValue) {
    struct Case {
        double x;
        int decimals;
        double expected;
    };
    const Case cases[] = {
        {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1.005, 2, 1.0}, {1e300, 2, 1e300}, {2.5, 2, 2.5},
        {41.999, 1, 42.0}, {1250.4, -2, 1300.0}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
        {-1250.5, -2, -1300.0}, {49.0, -2, 0.0}, {51.0, -2, 100.0}, {5.5e20, -21, 1e21},
        // To whole numbers, as a file time's microseconds are taken.
        {0.5, 0, 0.0}, {1.5, 0, 2.0}, {-2.5, 0, -2.0}, {999999.5, 0, 1e6}, {123456.50000000001, 0, 123457.0},
    };
    for (const auto& c : cases) EXPECT_EQ(n::round_half_even(c.x, c.decimals), c.expected) << c.x;
    // A small negative value rounds to negative zero, and shortest prints it as -0.0, so the sign
    // survives the rounding.
    const double negative_zero = n::round_half_even(-0.001, 2);
    EXPECT_EQ(n::shortest(negative_zero), "-0.0");
    EXPECT_TRUE(std::isnan(n::round_half_even(std::nan(""), 2)));
    EXPECT_EQ(n::round_half_even(-std::numeric_limits<double>::infinity(), 2),
              -std::numeric_limits<double>::infinity());
}

TEST(Numbers, IntegersAndJsonScalarTexts) {
    EXPECT_EQ(n::integer(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(n::integer(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
    // Every integer type reads the same, whatever its width or sign.
    EXPECT_EQ(n::integer(64), "64");
    EXPECT_EQ(n::integer(-32), "-32");
    EXPECT_EQ(n::integer(static_cast<unsigned char>(255)), "255");
    EXPECT_EQ(n::integer(static_cast<short>(-7)), "-7");
    EXPECT_EQ(n::integer(4294967295U), "4294967295");
    EXPECT_EQ(n::integer(-9223372036854775807LL), "-9223372036854775807");
    // Zeros go between the sign and the digits; a number wider than asked stays whole.
    EXPECT_EQ(n::zero_padded(7, 2), "07");
    EXPECT_EQ(n::zero_padded(-5, 3), "-005");
    EXPECT_EQ(n::zero_padded(2024, 2), "2024");
    EXPECT_EQ(n::zero_padded(0, 6), "000000");
    EXPECT_EQ(n::zero_padded(std::int64_t{-9223372036854775807LL - 1}, 1), "-9223372036854775808");
    struct Case {
        base::Json value;
        const char* text;
    };
    // Booleans and null read True, False and None, and a string appears bare. 42.0 keeps its .0,
    // and inside a list a string takes single quotes.
    const Case cases[] = {
        {base::Json(180), "180"},       {base::Json(2.5), "2.5"},      {base::Json(42.0), "42.0"},
        {base::Json(true), "True"},     {base::Json(false), "False"},  {base::Json(nullptr), "None"},
        {base::Json("it's"), "it's"},   {base::Json(-3), "-3"},        {base::Json(1e-05), "1e-05"},
        {base::Json::parse(R"([1, "a", null, {"k": false}])"), "[1, 'a', None, {'k': False}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(n::json_scalar_text(c.value), c.text) << c.text;
}

// Under de_DE.UTF-8 the C library writes a comma as the decimal separator; if neither locale
// exists, the checks simply run in the current one. The reset to C matters because setlocale is
// process-wide and later tests would inherit it.
TEST(Numbers, TextIgnoresTheProcessLocale) {
    const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!chosen) chosen = std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(n::fixed(1.5, 1), "1.5");
    EXPECT_EQ(n::shortest(2.5), "2.5");
    EXPECT_EQ(n::g16(0.1), "0.1");
    std::setlocale(LC_ALL, "C");
}

}  // namespace
