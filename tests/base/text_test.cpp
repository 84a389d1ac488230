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

}  // namespace
