/*
 * Fixes the expected output of the base text helpers: quoting of strings and lists, field and line
 * splitting, replace_all, ASCII-only case changes, and percent encoding with hex_digit. Each table
 * row streams its expected text into the failure message. The split_lines rows also carry the
 * reason the case exists.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, MatchesTheSystemsQuotedForm) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"prod", "'prod'"},
        {"prod\nx", "'prod\\nx'"},
        {"tab\there\rcr", "'tab\\there\\rcr'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"", "''"},
        {"\xEF\xBB\xBF", "'\\ufeff'"},                       // BOM (Cf)
        {"\xC2\xA0", "'\\xa0'"},                             // no-break space (Zs)
        {"\xE2\x80\xA8", "'\\u2028'"},                       // line separator (Zl)
        {"\xF3\xA0\x80\x81", "'\\U000e0001'"},               // language tag (Cf)
        {"\xF3\xB0\x80\x80", "'\\U000f0000'"},               // private use (Co)
        {"\xF1\x90\x80\x80", "'\\U00050000'"},               // unassigned (Cn)
        {"a\xFF" "b", "'a\\udcffb'"},                        // not UTF-8
        {std::string("\x7f\x00", 2), "'\\x7f\\x00'"},
        {"\xC3\xA9 \xF0\x9F\x98\x80", "'\xC3\xA9 \xF0\x9F\x98\x80'"},  // printable stays
        {"\xE2\x80\x8B", "'\\u200b'"},                       // zero-width space is Cf
        {"\xE3\x80\x80", "'\\u3000'"},                       // ideographic space (Zs)
    };
    for (const auto& c : cases) EXPECT_EQ(base::quoted(c.text), c.expected) << c.expected;
}

// split keeps every empty field, so a trailing separator yields a trailing empty string, and empty
// input yields one empty field rather than an empty vector.
TEST(Quoted, ListsAndSplits) {
    EXPECT_EQ(base::quoted_list({}), "[]");
    EXPECT_EQ(base::quoted_list({"a", "it's"}), "['a', \"it's\"]");
    EXPECT_EQ(base::split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(base::split("a--b", "--"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(base::split("", ","), (std::vector<std::string>{""}));
    EXPECT_TRUE(base::starts_with_ascii_ci("HTTPS://x", "https://"));
    EXPECT_FALSE(base::starts_with_ascii_ci("http", "https"));
    EXPECT_EQ(base::ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

// Unlike split, an empty text gives no lines and a final boundary adds no empty line, yet empty
// lines between boundaries are kept.
TEST(SplitLines, CutsAtEveryLineBoundary) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string text;
        Lines lines;
        const char* why;
    };
    const Case cases[] = {
        {"", {}, "no text, no lines"},
        {"a\nb", {"a", "b"}, "LF"},
        {"a\r\nb\rc", {"a", "b", "c"}, "CRLF is one boundary, a lone CR another"},
        {"a\n", {"a"}, "a final boundary leaves no empty line"},
        {"a\n\nb\n\n", {"a", "", "b", ""}, "empty lines between boundaries stay"},
        {"a\vb\fc", {"a", "b", "c"}, "vertical tab and form feed"},
        {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}, "file, group and record separators"},
        {"a\xC2\x85" "b", {"a", "b"}, "U+0085 next line"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", {"a", "b", "c"}, "U+2028 and U+2029"},
        {"a\x1f" "b\tc", {"a\x1f" "b\tc"}, "unit separator and tab are no boundaries"},
        {"a\x85" "b\xE2\x80" "c", {"a\x85" "b\xE2\x80" "c"}, "bytes that are not UTF-8 are no boundary"},
        {"\xE2\x80\xAA", {"\xE2\x80\xAA"}, "U+202A is no boundary"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::split_lines(c.text), c.lines) << c.why;
}

// The scan resumes after each inserted replacement, so replacing a with aa in aaa doubles it to
// six letters instead of looping. An empty pattern leaves the text unchanged.
TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    EXPECT_EQ(base::replace_all("@A@ and @A@", "@A@", "x"), "x and x");
    EXPECT_EQ(base::replace_all("aaa", "a", "aa"), "aaaaaa");   // what was put in is not scanned again
    EXPECT_EQ(base::replace_all("aaaa", "aa", "b"), "bb");      // matches do not overlap
    EXPECT_EQ(base::replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(base::replace_all("abc", "abcd", "x"), "abc");
    EXPECT_EQ(base::replace_all("abc", "b", ""), "ac");
}

TEST(AsciiCase, TouchesAsciiLettersOnly) {
    EXPECT_EQ(base::ascii_upper("c:\\x\xC3\xA9z"), "C:\\X\xC3\xA9Z");
    EXPECT_EQ(base::ascii_lower("C:\\X\xC3\x89Z"), "c:\\x\xC3\x89z");
}

}  // namespace

namespace {

// One percent-encoder for every caller; each says which bytes it keeps.
TEST(PercentEncode, EncodesWhatTheCallerDoesNotKeepInUpperCaseHex) {
    // Keeps the unreserved URL bytes plus the slash, so a path keeps its separators while space,
    // ?, # and % are escaped.
    const auto path_byte = [](unsigned char b) { return base::is_url_unreserved(b) || b == '/'; };
    // Keeps every byte from 0x20 up except DEL, including bytes above 0x7F; that is why 0xFF
    // passes through unescaped in the control-character row.
    const auto printable = [](unsigned char b) { return b >= 0x20 && b != 0x7F; };
    struct Case {
        const char* what;
        std::string in;
        bool (*keep)(unsigned char);
        std::string out;
    };
    const Case cases[] = {
        {"a page path", "ui/a b/\xC3\xA9?.~-_x#%", path_byte, "ui/a%20b/%C3%A9%3F.~-_x%23%25"},
        {"letters and digits stay", "AZaz09", path_byte, "AZaz09"},
        {"control characters only", "a\nb\x7F\x01\xFF c", printable, "a%0Ab%7F%01\xFF c"},
        {"nothing", "", printable, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(base::percent_encode(c.in, c.keep), c.out) << c.what;
    // hex_digit looks only at the low four bits, so 0x1F gives f, and the second argument selects
    // upper case.
    EXPECT_EQ(std::string() + base::hex_digit(10) + base::hex_digit(15, true) + base::hex_digit(0x1F), "aFf");
}

}  // namespace
