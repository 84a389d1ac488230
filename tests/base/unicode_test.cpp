/*
 * Checks base::unicode against fixed tables and against random byte strings. Areas covered: white
 * space, strict UTF-8 validation, a lossless decode that maps each bad byte into 0xDC80–0xDCFF and
 * back, code-point slicing and length, full case mapping, general categories, and U+FFFD
 * replacement. Random rounds use fixed seeds so a failure repeats, and two bytes in three are high
 * bytes so invalid sequences are common. Replacement is judged against ICU's own converter through
 * icu_with_replacement.
 */
#include "base/unicode.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

namespace {

namespace u = base::unicode;

TEST(Unicode, WhiteSpaceSetAndStrip) {
    // The separators 0x1C to 0x1F count as space here, while the zero-width space, U+180E, the BOM
    // and a lone surrogate value do not.
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                               0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(u::is_space(c)) << static_cast<unsigned>(c);
    const char32_t not_spaces[] = {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x180E, 0x200B, 0xFEFF, 0xDCA0};
    for (char32_t c : not_spaces) EXPECT_FALSE(u::is_space(c)) << static_cast<unsigned>(c);

    struct Case {
        std::string text, both;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9", "x"},
        {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},  // BOM stays
        {" \xA0 ", "\xA0"},  // a lone byte 0xA0 is not U+00A0
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(u::strip(c.text), c.both) << c.text;
}

TEST(Unicode, StrictValidationAndLosslessRoundTrip) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},              // stray continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(u::encode_lossless(u::decode_lossless(c.bytes)), c.bytes);
    }
    // A sequence cut short is not one bad unit: each of its bytes maps alone, 0xE2 to 0xDCE2 and
    // 0x82 to 0xDC82. That is why length counts five code points for these six bytes.
    EXPECT_EQ(u::decode_lossless("a\xE2\x82" "b\xC3\xA9"), (std::u32string{U'a', 0xDCE2, 0xDC82, U'b', 0xE9}));
    EXPECT_EQ(u::length("a\xE2\x82" "b\xC3\xA9"), 5u);
    EXPECT_EQ(u::length("\xF0\x9F\x98\x80x"), 2u);
}

// Strings of 0 to 9 bytes. Each round checks that length agrees with the decoded size and that a
// full slice returns the input. It also checks that a string is valid exactly when no decoded unit
// falls in the escape range.
TEST(Unicode, AnyBytesSurviveDecodeEncodeAndAgreeOnLength) {
    std::mt19937 random(7);
    for (int round = 0; round < 5000; ++round) {
        std::string bytes(random() % 10, '\0');
        for (char& b : bytes) b = static_cast<char>(random() % 3 ? 0x80 + random() % 0x80 : random() % 0x80);
        const std::u32string decoded = u::decode_lossless(bytes);
        ASSERT_EQ(u::encode_lossless(decoded), bytes);
        ASSERT_EQ(u::length(bytes), decoded.size());
        ASSERT_EQ(u::slice(bytes, 0, decoded.size()), bytes);
        ASSERT_EQ(u::is_valid_utf8(bytes),
                  std::none_of(decoded.begin(), decoded.end(), [](char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }));
    }
}

// Offsets count code points: the é at index 11 spans two bytes and the emoji at 15 spans four. An
// end past the text clips, a start past it or after the end gives an empty result, and a bad byte
// is one code point of its own.
TEST(Unicode, SliceCountsCodePoints) {
    const std::string stem = "2024-01-02_\xC3\xA9t\xC3\xA9-\xF0\x9F\x98\x80z";
    EXPECT_EQ(u::slice(stem, 11, 13), "\xC3\xA9t");
    EXPECT_EQ(u::slice(stem, 15, 16), "\xF0\x9F\x98\x80");
    EXPECT_EQ(u::slice(stem, 15, 100), "\xF0\x9F\x98\x80z");
    EXPECT_EQ(u::slice(stem, 50, 60), "");
    EXPECT_EQ(u::slice(stem, 5, 3), "");
    EXPECT_EQ(u::slice("a\xFF" "b", 1, 2), "\xFF");
}

// Both directions case the whole text, including characters outside the BMP and mappings that
// change length, and copy undecodable bytes back unchanged in place.
TEST(Unicode, LowerIsFullCaseMapping) {
    EXPECT_EQ(u::lower("ABC \xC3\x89"), "abc \xC3\xA9");
    EXPECT_EQ(u::lower("\xC4\xB0"), "i\xCC\x87");            // U+0130 becomes two code points
    EXPECT_EQ(u::lower("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x82");  // final sigma
    EXPECT_EQ(u::lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret, outside the BMP
    EXPECT_EQ(u::lower("A\xFF" "B"), "a\xFF" "b");                // undecodable bytes kept
    EXPECT_EQ(u::upper("abc \xC3\xA9"), "ABC \xC3\x89");
    EXPECT_EQ(u::upper("stra\xC3\x9F" "e"), "STRASSE");                 // one letter becomes two
    EXPECT_EQ(u::upper("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");  // Deseret, outside the BMP
    // The text around an undecodable byte is still cased in full, the byte kept.
    EXPECT_EQ(u::upper("\xC3\xA9\xFF" "b"), "\xC3\x89\xFF" "B");
}

// Letters, digits, punctuation, symbols, marks and the ASCII space are printable. The no-break
// space, line and paragraph separators, controls, format, private-use, surrogate and unassigned
// code points are not.
TEST(Unicode, GeneralCategories) {
    struct Case {
        char32_t c;
        const char* category;
        bool printable;
    };
    const Case cases[] = {
        {U'A', "Lu", true},     {U'a', "Ll", true},     {U' ', "Zs", true},     {0xA0, "Zs", false},
        {0x0A, "Cc", false},    {0xFEFF, "Cf", false},  {0x2028, "Zl", false},  {0x2029, "Zp", false},
        {0xE000, "Co", false},  {0xDC80, "Cs", false},  {0x50000, "Cn", false}, {U'5', "Nd", true},
        {U'-', "Pd", true},     {0x20AC, "Sc", true},   {0x0301, "Mn", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::general_category(c.c), c.category) << static_cast<unsigned>(c.c);
        EXPECT_EQ(u::is_printable(c.c), c.printable) << static_cast<unsigned>(c.c);
    }
}

// ICU's own converter is the judge: one U+FFFD for each maximal invalid subpart, as web
// browsers count them, wherever the bad bytes stand.
std::string icu_with_replacement(const std::string& bytes) {
    // One UTF-16 unit per input byte plus one is enough: a valid sequence of n bytes yields at
    // most n units, and each replaced subpart uses at least one byte.
    std::u16string utf16(bytes.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), &length,
                         bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    // Each UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair four bytes for two
    // units, so three per input byte plus one bounds the output.
    std::string utf8(bytes.size() * 3 + 1, '\0');
    int32_t written = 0;
    // status carries over from the first call, and ICU functions return at once when it already
    // holds a failure.
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, reinterpret_cast<UChar*>(utf16.data()),
                length, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    utf8.resize(static_cast<std::size_t>(written));
    return utf8;
}

TEST(Unicode, ReplacementAgreesWithIcusConverter) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(u::utf8_with_replacement("a\xF0\x9F\x98" "b\xFF"), "a" + fffd + "b" + fffd);
    EXPECT_EQ(u::utf8_with_replacement("\xED\xA0\x80\xC3\xA9"), fffd + fffd + fffd + "\xC3\xA9");
    EXPECT_EQ(u::utf8_with_replacement("\xE2\x82\xAC ok"), "\xE2\x82\xAC ok");
    // decode_at reports an invalid start by the length of its maximal subpart: here, the three
    // bytes of a four-byte sequence cut short by the b.
    const u::Decoded cut_short = u::decode_at("\xF0\x9F\x98" "b", 0);
    EXPECT_FALSE(cut_short.valid);
    EXPECT_EQ(cut_short.length, 3u);
    std::mt19937 random(11);
    for (int round = 0; round < 5000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(random() % 3 ? 0x80 + random() % 0x80 : random() % 0x80);
        ASSERT_EQ(u::utf8_with_replacement(bytes), icu_with_replacement(bytes)) << ::testing::PrintToString(bytes);
    }
}

// Only bytes produced by escapes are checked as UTF-8. A malformed escape such as %2g, a bare % or
// %4 stays as literal text, and + is not turned into a space.
TEST(Unicode, PercentDecodeReplacesEachMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"%F0%80%80", fffd + fffd + fffd},
        {"%ED%A0%80", fffd + fffd + fffd},
        {"%E2%82", fffd},
        {"%E2%82a", fffd + "a"},
        {"%C3\xC3\xA9%A9", fffd + "\xC3\xA9" + fffd},
        {"%%41", "%A"},
        {"%2g", "%2g"},
        {"a+b%20c", "a+b c"},
        {"%e2%82%AC", "\xE2\x82\xAC"},
        {"%", "%"},
        {"abc%4", "abc%4"},
        {"%00", std::string(1, '\0')},
        {"\xFF%41", "\xFF" "A"},  // a literal that is not UTF-8 passes through
    };
    for (const auto& c : cases) EXPECT_EQ(u::percent_decode(c.in), c.out) << c.in;
    std::string text = "%25252541";
    // Each pass decodes one level: %25252541 becomes %252541, then %2541, then %41.
    for (int pass = 0; pass < 3; ++pass) text = u::percent_decode(text);
    EXPECT_EQ(text, "%41");
}

}  // namespace

namespace {

// A request target decodes to raw bytes; a broken escape is refused rather than kept.
TEST(PercentDecodeRaw, RawBytesOrNothing) {
    // Unlike percent_decode, a broken escape makes the whole result nullopt, and decoded bytes
    // come back with no UTF-8 check or replacement.
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/a%2e%2E/b", "/a../b"},
        {"/%ff%00x", std::string("/\xff\0x", 4)},  // no UTF-8 check, NUL kept for the caller to refuse
        {"/plain+x", "/plain+x"},                   // "+" is no blank here
        {"/%4", std::nullopt},
        {"/%", std::nullopt},
        {"/%zz", std::nullopt},
        {"/%41", "/A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base::unicode::percent_decode_raw(c.in), c.out);
    }
}

}  // namespace
