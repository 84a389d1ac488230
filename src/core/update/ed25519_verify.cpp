#include "core/update/ed25519_verify.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/hash.h"

namespace core::update::ed25519_verify {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs. Limbs may run a little above
// 2^51 between operations; to_bytes() gives the one canonical value in 0..p-1, which is
// what every comparison and every sign bit is taken from.
using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 MASK51 = (u64{1} << 51) - 1;

struct Fe {
    std::array<u64, 5> v{};
};

using Bytes32 = std::array<unsigned char, 32>;

Fe fe_small(u64 n) {
    Fe f;
    f.v[0] = n;
    return f;
}

void carry(Fe& f) {
    // Three passes: the fold of the top carry (times 19) can ripple once more.
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 4; ++i) {
            f.v[i + 1] += f.v[i] >> 51;
            f.v[i] &= MASK51;
        }
        u64 c = f.v[4] >> 51;
        f.v[4] &= MASK51;
        f.v[0] += 19 * c;
    }
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    carry(r);
    return r;
}

// a - b as a + 4p - b, so no limb goes below zero: a difference such as B - A in the
// addition formula is negative as an integer, yet its remainder must be non-negative.
Fe fe_sub(const Fe& a, const Fe& b) {
    static constexpr u64 FOUR_P0 = (u64{1} << 53) - 76;
    static constexpr u64 FOUR_PI = (u64{1} << 53) - 4;
    Fe r;
    r.v[0] = a.v[0] + FOUR_P0 - b.v[0];
    for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + FOUR_PI - b.v[i];
    carry(r);
    return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
    const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    const u64 b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
    u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
    u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
    u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
    u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
    u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
    r1 += r0 >> 51;
    r2 += r1 >> 51;
    r3 += r2 >> 51;
    r4 += r3 >> 51;
    u128 top = r4 >> 51;
    Fe out;
    out.v[0] = (u64)(r0 & MASK51);
    out.v[1] = (u64)(r1 & MASK51);
    out.v[2] = (u64)(r2 & MASK51);
    out.v[3] = (u64)(r3 & MASK51);
    out.v[4] = (u64)(r4 & MASK51);
    u128 low = (u128)out.v[0] + top * 19;
    out.v[0] = (u64)(low & MASK51);
    out.v[1] += (u64)(low >> 51);
    carry(out);
    return out;
}

Bytes32 to_bytes(Fe f) {
    carry(f);
    // Now every limb is below 2^51, so the value is below 2^255 and at most one p too big.
    if (f.v[0] >= MASK51 - 18 && f.v[1] == MASK51 && f.v[2] == MASK51 && f.v[3] == MASK51 &&
        f.v[4] == MASK51) {
        f.v[0] -= MASK51 - 18;
        f.v[1] = f.v[2] = f.v[3] = f.v[4] = 0;
    }
    const u64 w[4] = {f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38),
                      (f.v[2] >> 26) | (f.v[3] << 25), (f.v[3] >> 39) | (f.v[4] << 12)};
    Bytes32 out{};
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(w[i / 8] >> (8 * (i % 8)));
    return out;
}

bool fe_is_zero(const Fe& f) {
    const Bytes32 b = to_bytes(f);
    for (unsigned char c : b)
        if (c) return false;
    return true;
}

bool fe_low_bit(const Fe& f) { return to_bytes(f)[0] & 1; }

// `exponent` little-endian; plain square-and-multiply over all 256 bits.
Fe fe_pow(const Fe& a, const Bytes32& exponent) {
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_mul(r, r);
        if ((exponent[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

Bytes32 le_bytes_of(std::initializer_list<unsigned char> head, unsigned char fill, unsigned char last) {
    Bytes32 b{};
    b.fill(fill);
    std::size_t i = 0;
    for (unsigned char c : head) b[i++] = c;
    b[31] = last;
    return b;
}

// p - 2, (p + 3) / 8 = 2^252 - 2 and (p - 1) / 4 = 2^253 - 5, little-endian.
const Bytes32 EXP_P_MINUS_2 = le_bytes_of({0xeb}, 0xff, 0x7f);
const Bytes32 EXP_P_PLUS_3_DIV_8 = le_bytes_of({0xfe}, 0xff, 0x0f);
const Bytes32 EXP_P_MINUS_1_DIV_4 = le_bytes_of({0xfb}, 0xff, 0x1f);

Fe modp_inv(const Fe& x) { return fe_pow(x, EXP_P_MINUS_2); }

struct Point {
    Fe X, Y, Z, T;
};

Point neutral() { return Point{fe_small(0), fe_small(1), fe_small(1), fe_small(0)}; }

struct Constants {
    Fe d;
    Fe I;
    Point G;
};

const Constants& constants();

std::optional<Fe> recover_x_with(const Fe& y, bool sign, const Fe& d, const Fe& I) {
    // y is canonical here (the caller refused y >= p).
    const Fe y2 = fe_mul(y, y);
    const Fe x2 = fe_mul(fe_sub(y2, fe_small(1)), modp_inv(fe_add(fe_mul(d, y2), fe_small(1))));
    if (fe_is_zero(x2)) {
        if (sign) return std::nullopt;
        return fe_small(0);
    }
    Fe x = fe_pow(x2, EXP_P_PLUS_3_DIV_8);
    if (!fe_is_zero(fe_sub(fe_mul(x, x), x2))) x = fe_mul(x, I);
    if (!fe_is_zero(fe_sub(fe_mul(x, x), x2))) return std::nullopt;
    if (fe_low_bit(x) != sign) x = fe_sub(fe_small(0), x);
    return x;
}

const Constants& constants() {
    static const Constants c = [] {
        Constants k;
        k.d = fe_mul(fe_sub(fe_small(0), fe_small(121665)), modp_inv(fe_small(121666)));
        k.I = fe_pow(fe_small(2), EXP_P_MINUS_1_DIV_4);
        const Fe g_y = fe_mul(fe_small(4), modp_inv(fe_small(5)));
        const Fe g_x = *recover_x_with(g_y, false, k.d, k.I);
        k.G = Point{g_x, g_y, fe_small(1), fe_mul(g_x, g_y)};
        return k;
    }();
    return c;
}

std::optional<Point> decompress(std::string_view s) {
    if (s.size() != 32) return std::nullopt;
    u64 w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = 0;
        for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | static_cast<unsigned char>(s[8 * i + j]);
    }
    const bool sign = (w[3] >> 63) & 1;
    w[3] &= ~(u64{1} << 63);
    Fe y;
    y.v[0] = w[0] & MASK51;
    y.v[1] = ((w[0] >> 51) | (w[1] << 13)) & MASK51;
    y.v[2] = ((w[1] >> 38) | (w[2] << 26)) & MASK51;
    y.v[3] = ((w[2] >> 25) | (w[3] << 39)) & MASK51;
    y.v[4] = (w[3] >> 12) & MASK51;
    // A non-canonical y (p .. 2^255 - 1) is refused, not reduced.
    if (y.v[0] >= MASK51 - 18 && y.v[1] == MASK51 && y.v[2] == MASK51 && y.v[3] == MASK51 &&
        y.v[4] == MASK51)
        return std::nullopt;
    const Constants& k = constants();
    auto x = recover_x_with(y, sign, k.d, k.I);
    if (!x) return std::nullopt;
    return Point{*x, y, fe_small(1), fe_mul(*x, y)};
}

Point point_add(const Point& P, const Point& Q) {
    const Fe& d = constants().d;
    const Fe A = fe_mul(fe_sub(P.Y, P.X), fe_sub(Q.Y, Q.X));
    const Fe B = fe_mul(fe_add(P.Y, P.X), fe_add(Q.Y, Q.X));
    const Fe C = fe_mul(fe_mul(fe_add(P.T, P.T), Q.T), d);
    const Fe D = fe_mul(fe_add(P.Z, P.Z), Q.Z);
    const Fe E = fe_sub(B, A), F = fe_sub(D, C), G = fe_add(D, C), H = fe_add(B, A);
    return Point{fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), fe_mul(E, H)};
}

// Scalars as four little-endian 64-bit words.
using Scalar = std::array<u64, 4>;

Point point_mul(Scalar s, Point P) {
    Point Q = neutral();
    auto nonzero = [&] { return (s[0] | s[1] | s[2] | s[3]) != 0; };
    while (nonzero()) {
        if (s[0] & 1) Q = point_add(Q, P);
        P = point_add(P, P);
        for (int i = 0; i < 3; ++i) s[i] = (s[i] >> 1) | (s[i + 1] << 63);
        s[3] >>= 1;
    }
    return Q;
}

bool point_equal(const Point& P, const Point& Q) {
    if (to_bytes(fe_mul(P.X, Q.Z)) != to_bytes(fe_mul(Q.X, P.Z))) return false;
    if (to_bytes(fe_mul(P.Y, Q.Z)) != to_bytes(fe_mul(Q.Y, P.Z))) return false;
    return true;
}

// L = 2^252 + 27742317777372353535851937790883648493.
constexpr Scalar L = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

bool scalar_geq(const Scalar& a, const Scalar& b) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

void scalar_sub(Scalar& a, const Scalar& b) {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 diff = (u128)a[i] - b[i] - borrow;
        a[i] = (u64)diff;
        borrow = (diff >> 64) ? 1 : 0;
    }
}

Scalar scalar_from_le(std::string_view bytes32) {
    Scalar s{};
    for (int i = 0; i < 32; ++i) s[i / 8] |= u64{static_cast<unsigned char>(bytes32[i])} << (8 * (i % 8));
    return s;
}

// A little-endian number of any length mod L, one bit at a time from the top: the
// remainder stays below L < 2^253, so doubling it never leaves four words.
Scalar reduce_mod_l(std::string_view le_bytes) {
    Scalar r{};
    for (std::size_t byte = le_bytes.size(); byte-- > 0;) {
        const unsigned char c = static_cast<unsigned char>(le_bytes[byte]);
        for (int bit = 7; bit >= 0; --bit) {
            for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
            r[0] = (r[0] << 1) | ((c >> bit) & 1);
            if (scalar_geq(r, L)) scalar_sub(r, L);
        }
    }
    return r;
}

bool verify_unchecked(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (public_key.size() != 32) return false;
    if (signature.size() != 64) return false;
    const auto A = decompress(public_key);
    if (!A) return false;
    const std::string_view r_bytes = signature.substr(0, 32);
    const auto R = decompress(r_bytes);
    if (!R) return false;
    const Scalar S = scalar_from_le(signature.substr(32, 32));
    if (scalar_geq(S, L)) return false;
    std::string hashed;
    hashed.reserve(64 + message.size());
    hashed.append(r_bytes).append(public_key).append(message);
    const Scalar h = reduce_mod_l(base::hash::sha512_raw(hashed));
    return point_equal(point_mul(S, constants().G), point_add(*R, point_mul(h, *A)));
}

}  // namespace

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
    try {
        return verify_unchecked(public_key, message, signature);
    } catch (...) {
        // Only the digest can fail (out of memory); a verification that cannot finish
        // must read as a refusal, never as an error the caller might mistake for success.
        return false;
    }
}

}  // namespace core::update::ed25519_verify
