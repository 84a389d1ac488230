/*
 * Turns numbers into text through std::to_chars alone, and rounds doubles by their exact decimal
 * value. shortest() takes the shortest scientific digits and lays them out again as plain or
 * exponent text, while g16() and fixed() hand their format straight to to_chars. round_half_even()
 * reads back fixed() text for decimals of zero or more and rounds a digit string in
 * round_to_tens() for negative ones. json_scalar_text() walks a JSON value recursively, writing
 * strings bare at the top and quoted inside lists and objects.
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "base/text.h"

namespace base::numbers {

namespace {

// A sign-bit NaN must not read "-nan" (a float from the wire can carry one).
std::optional<std::string> non_finite_text(double x) {
    // NaN is tested before anything looks at the sign, so a sign-bit NaN still reads "nan".
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    return std::nullopt;
}

template <typename... Args>
std::string chars(double x, Args... args) {
    // Enough for any double in fixed form with a few hundred decimals.
    std::string buffer(400, '\0');
    // to_chars fails with value_too_large when the text does not fit, so the buffer doubles until
    // it does; fixed form with 1100 decimals needs 400, then 800, then 1600 bytes.
    while (true) {
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, args...);
        if (result.ec == std::errc()) {
            buffer.resize(static_cast<std::size_t>(result.ptr - buffer.data()));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string shortest(double x) {
    if (auto text = non_finite_text(x)) return *text;
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    // The shortest digits and their exponent; the layout is chosen the way repr() does.
    const std::string sci = chars(x, std::chars_format::scientific);
    const std::size_t e_at = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_at; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    int exponent = 0;
    // A '+' after the 'e' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // Exponents below -4 or from 16 upward keep to_chars' own text, such as "1e+16".
    if (exponent < -4 || exponent >= 16) return sci;
    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // For 0.0015 the digits are "15" and the exponent is -3, so two zeros follow "0." and give
    // "0.0015".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
    } else {
        // For 12.5 the digits are "125" and the exponent is 1, which splits into "12" and "5".
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

std::string g16(double x) {
    if (auto text = non_finite_text(x)) return *text;
    return chars(x, std::chars_format::general, 16);
}

std::string fixed(double x, int decimals) {
    if (auto text = non_finite_text(x)) return *text;
    return chars(x, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
}

namespace {

// Rounds the exact decimal expansion of x to a multiple of 10^places (places > 0), ties to
// even, for round(x, -places).
double round_to_tens(double x, int places) {
    // Every double's exact expansion has at most 1074 decimals.
    const std::string exact = chars(std::fabs(x), std::chars_format::fixed, 1100);
    const std::size_t point = exact.find('.');
    std::string whole = exact.substr(0, point);
    const bool rest_nonzero = exact.find_first_not_of('0', point + 1) != std::string::npos;
    // Left zeros make sure at least `places` digits can be dropped: 70 with places 2 leaves kept
    // "" and dropped "70", which rounds up to 100.
    if (static_cast<int>(whole.size()) < places) whole.insert(0, static_cast<std::size_t>(places) - whole.size(), '0');
    const std::size_t keep = whole.size() - static_cast<std::size_t>(places);
    std::string kept = whole.substr(0, keep);
    const std::string dropped = whole.substr(keep);
    const bool above_half = dropped[0] > '5' ||
                            (dropped[0] == '5' && (dropped.find_first_not_of('0', 1) != std::string::npos || rest_nonzero));
    // A tie goes to the even neighbour: 250 keeps "2" and gives 200, while 350 keeps "3" and gives
    // 400.
    const bool exact_half = dropped[0] == '5' && !above_half;
    const bool kept_odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
    if (above_half || (exact_half && kept_odd)) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
        if (i < 0) {
            kept.insert(0, 1, '1');
        } else {
            ++kept[static_cast<std::size_t>(i)];
        }
    }
    // Appended, not assigned from a literal: GCC 12 at -O3 misreads that assignment as an
    // overlapping copy (-Werror=restrict).
    std::string text = std::move(kept);
    if (text.empty()) text.push_back('0');
    text.push_back('e');
    // The text "<kept>e<places>" is read back as kept × 10^places, and an empty kept counts as 0.
    text += integer(static_cast<std::int64_t>(places));
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    // The sign of x is put back at the end, so a negative value that rounds to nothing gives -0.0.
    return std::copysign(value, x);
}

}  // namespace

double round_half_even(double x, int decimals) {
    if (!std::isfinite(x)) return x;
    if (decimals < 0) return round_to_tens(x, -decimals);
    // The fixed text is rounded from the exact binary value, and from_chars reads it back as the
    // nearest double.
    const std::string text = chars(x, std::chars_format::fixed, decimals);
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // If the text cannot be read back, x is returned unrounded.
    if (result.ec != std::errc()) return x;
    return value;
}

std::string integer(std::int64_t n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    return std::string(buffer, result.ptr);
}

std::string zero_padded(std::int64_t n, int width) {
    char buffer[24];
    // Negating in unsigned arithmetic gives the magnitude of INT64_MIN without signed overflow.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
    std::string text = n < 0 ? "-" : "";
    // The width counts digits only, so the sign is not part of it.
    for (auto digits = result.ptr - buffer; digits < width; ++digits) text.push_back('0');
    text.append(buffer, result.ptr);
    return text;
}

std::string integer(std::uint64_t n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    return std::string(buffer, result.ptr);
}

namespace {

void append_log_text(std::string& out, const Json& value, bool nested) {
    switch (value.type()) {
        case Json::value_t::null: out += "None"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; break;
        case Json::value_t::number_integer: out += integer(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += integer(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += shortest(value.get<double>()); break;
        case Json::value_t::string:
            // Only a string inside a list or object is quoted; a string at the top stands as it
            // is.
            out += nested ? base::quoted(value.get_ref<const std::string&>()) : value.get_ref<const std::string&>();
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_log_text(out, item, true);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += base::quoted(key);
                out += ": ";
                append_log_text(out, item, true);
            }
            out += '}';
            break;
        }
        // Any other kind of value is written as None.
        default: out += "None"; break;
    }
}

}  // namespace

std::string json_scalar_text(const Json& value) {
    std::string out;
    append_log_text(out, value, false);
    return out;
}

}  // namespace base::numbers
