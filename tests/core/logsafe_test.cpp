#include "core/logsafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "core/internal/logsafe.h"
#include "support/temp_dir.h"

namespace {

using core::logsafe::redact;

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"reset link", "pelmo://app-open?oid=A1b2&resetPassCode=XyZ-9&username=u@x.com",
         "pelmo://app-open?oid=***&resetPassCode=***&username=u@x.com"},
        {"sign-in fragment keeps state", "pelmo://app-open#access_token=eyJ.a_b&state=S1",
         "pelmo://app-open#access_token=***&state=S1"},
        {"any letter case", "CoDe=1 Otp=2 Hotp=3 resetpasscode=4 ID_TOKEN=5",
         "CoDe=*** Otp=*** Hotp=*** resetpasscode=*** ID_TOKEN=***"},
        {"after non-word characters", "code=v my-code=v a.code=v ?code=v &code=v #code=v",
         "code=*** my-code=*** a.code=*** ?code=*** &code=*** #code=***"},
        {"combining mark is no word character", "e\xCC\x81" "code=v", "e\xCC\x81" "code=***"},
        {"byte that is not UTF-8 is no word character", "\xFF" "code=v", "\xFF" "code=***"},
        {"after word characters of any script",
         "xcode=v my_code=v 1code=v \xC3\xA9" "code=v xresetPassCode=v \xD0\xBA" "code=v \xD9\xA3" "code=v",
         "xcode=v my_code=v 1code=v \xC3\xA9" "code=v xresetPassCode=v \xD0\xBA" "code=v \xD9\xA3" "code=v"},
        {"name not followed by =", "PassCode=v codes=v code_verifier=v totp=v code =v",
         "PassCode=v codes=v code_verifier=v totp=v code =v"},
        {"empty value", "code=&state=1 code=#x code='q' code=\"q\"",
         "code=&state=1 code=#x code='q' code=\"q\""},
        {"value runs over ; = ,", "a=1;code=v,w=x;b=3", "a=1;code=***"},
        {"percent-encoding is not decoded", "code=ab%26cd&x=1", "code=***&x=1"},
        {"value stops at blank", "code=abc next", "code=*** next"},
        {"value stops at any white space", "code=a\xE3\x80\x80" "b code=c\td", "code=***\xE3\x80\x80" "b code=***\td"},
        {"value stops at line end", "code=abc\ndef", "code=***\ndef"},
        {"value runs over a byte that is not UTF-8", "code=a\xFF" "b rest", "code=*** rest"},
        {"single-quoted map", "{'password': 'hunter2'}", "{'password': '***'}"},
        {"double-quoted map", "{\"password\": \"hunter2\"}", "{\"password\": \"***\"}"},
        {"mixed quotes and blanks", "{\"Password\" : 'x y'} {'password\": 'z'}",
         "{\"Password\" : '***'} {'password\": '***'}"},
        {"value's own quote decides", "{'code': \"it's\"}", "{'code': \"***\"}"},
        {"empty quoted value", "{'code': ''} {\"otp\":\"\"}", "{'code': '***'} {\"otp\":\"***\"}"},
        {"escaped quote inside value", "{\"code\": \"a\\\"b\", \"x\": 1}", "{\"code\": \"***\", \"x\": 1}"},
        {"escaped backslash closes at next quote", "{'code': 'a\\\\', 'b': 'c'}", "{'code': '***', 'b': 'c'}"},
        {"white space around colon spans lines", "{'code'\n:\n 'v'}", "{'code'\n:\n '***'}"},
        {"comma instead of colon", "[\"code\", \"v\"]", "[\"code\", \"v\"]"},
        {"unquoted value", "{'code': 5}", "{'code': 5}"},
        {"no closing quote before line end", "{'code': 'a\nb'}", "{'code': 'a\nb'}"},
        {"escaped quote never closes", "{'code': 'a\\'}", "{'code': 'a\\'}"},
        {"backslash before line end", "{'code': 'a\\\n'}", "{'code': 'a\\\n'}"},
        {"pair inside quoted value", "{'password': 'code=abc'}", "{'password': '***'}"},
        {"Kelvin sign for k", "access_to\xE2\x84\xAA" "en=abc", "access_to\xE2\x84\xAA" "en=***"},
        {"capital I with dot for i", "\xC4\xB0" "d_token=abc", "\xC4\xB0" "d_token=***"},
        {"dotless i for i", "o\xC4\xB1" "d=abc", "o\xC4\xB1" "d=***"},
        {"long s for s", "pa\xC5\xBF\xC5\xBFword=abc 'pa\xC5\xBFsword': 'x'",
         "pa\xC5\xBF\xC5\xBFword=*** 'pa\xC5\xBFsword': '***'"},
        {"other look-alikes do not match", "c\xC3\x93" "de=abc", "c\xC3\x93" "de=abc"},
        {"already masked", "code=*** {'code': '***'}", "code=*** {'code': '***'}"},
        {"start line with argument list",
         "start argv=['/opt/tavlin', 'pelmo://app-open?oid=1&resetPassCode=2'] cxx=12",
         "start argv=['/opt/tavlin', 'pelmo://app-open?oid=***&resetPassCode=***'] cxx=12"},
    };
    return table;
}

TEST(Redact, TableOfForms) {
    for (const Case& c : cases()) {
        EXPECT_EQ(redact(c.in), c.out) << c.what;
    }
}

TEST(Redact, EveryResultIsAFixedPoint) {
    for (const Case& c : cases()) {
        std::string once = redact(c.in);
        EXPECT_EQ(redact(once), once) << c.what;
    }
}

// Texts built from the pieces that the two forms react to, in every combination a
// seeded generator comes up with.
std::vector<std::string> generated_texts(std::size_t count) {
    static const std::vector<std::string> pieces = {
        "code", "CoDe", "oid", "password", "resetPassCode", "otp", "hotp", "access_to\xE2\x84\xAA" "en",
        "=", "=", "&", "#", " ", "\n", "\r", "\t", "'", "'", "\"", "\"", ":", ": ", "\\", "\\",
        "x", "1", "_", "-", "\xC3\xA9", "\xFF", "{", "}", ",", "%26", "***", "\xE2\x80\xA8",
        "\xC2\xB2", "\xCC\x81", "\xE2\x85\xA0", "\xC4\xB0", "\xC4\xB1", "\xC5\xBF", "\xE3\x80\x80",
        "\xC2\x85", "\xEF\xBB\xBF", "\x0B", "\x1C"};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> length(1, 24);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string t;
        for (std::size_t n = length(rng); n > 0; --n) t += pieces[pick(rng)];
        texts.push_back(std::move(t));
    }
    return texts;
}

TEST(Redact, GeneratedTextsAreFixedPointsAndKeepLineBreaks) {
    for (const std::string& text : generated_texts(20000)) {
        std::string once = redact(text);
        ASSERT_EQ(redact(once), once) << "input: " << text;
        ASSERT_EQ(std::count(once.begin(), once.end(), '\n'), std::count(text.begin(), text.end(), '\n'))
            << "input: " << text;
    }
}

// The same rules written as Python regular expressions: Python's engine is an
// independent judge of the Unicode case folding, word boundaries and white space.
constexpr const char* PYTHON_ORACLE = R"PY(
import re, sys
S = "access_token|id_token|refresh_token|resetPassCode|oid|code|otp|hotp|password"
URL = re.compile(r"(?i)\b(" + S + r")=[^&#\s'\"]+")
MAP = re.compile(r"(?i)(['\"](?:" + S + r")['\"]\s*:\s*)(['\"])(?:\\[^\n]|(?!\2)[^\\\n])*?\2")
def redact(t):
    t = URL.sub(lambda m: m.group(1) + "=***", t)
    return MAP.sub(lambda m: m.group(1) + m.group(2) + "***" + m.group(2), t)
data = open(sys.argv[1], "rb").read().split(b"\0")
out = [redact(d.decode("utf-8", "surrogateescape")).encode("utf-8", "surrogateescape") for d in data]
open(sys.argv[2], "wb").write(b"\0".join(out))
)PY";

TEST(Redact, AgreesWithPythonRegularExpressions) {
    test_support::TempDir dir;
    std::vector<std::string> texts = generated_texts(5000);
    for (const Case& c : cases()) texts.push_back(c.in);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += '\0';
        joined += texts[i];
    }
    base::files::write_replace(dir.path() / "oracle.py", PYTHON_ORACLE);
    base::files::write_replace(dir.path() / "in", joined);
    base::process::RunResult r;
    try {
        r = base::process::run({"python3", (dir.path() / "oracle.py").string(),
                                (dir.path() / "in").string(), (dir.path() / "out").string()});
    } catch (const std::exception&) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected_all = base::files::read_all(dir.path() / "out");
    std::vector<std::string> expected;
    std::size_t start = 0;
    for (;;) {
        std::size_t nul = expected_all.find('\0', start);
        expected.push_back(expected_all.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(redact(texts[i]), expected[i]) << "input: " << texts[i];
    }
}

}  // namespace

namespace {

using core::logsafe::redact_encoded;
using core::logsafe::redact_url;

// "%3D" under `levels` further encodings of its "%": it takes levels + 1 decoding passes.
std::string equals_sign_encoded(int levels) {
    std::string text = "%3D";
    for (int i = 0; i < levels; ++i) text = "%25" + text.substr(1);
    return text;
}

// Sixty-four decoding passes are the most a line is given: a secret found at the 64th is
// masked and shown, a text that still decodes after it is not shown at all.
TEST(RedactEncoded, DecodesSixtyFourLevelsAndNoMore) {
    const std::string too_deep = "<text percent-encoded more than 64 levels deep, not shown>";
    EXPECT_EQ(redact_encoded("a code" + equals_sign_encoded(63) + "x b"), "a code=*** b");
    EXPECT_EQ(redact_url("pelmo://a?code" + equals_sign_encoded(63) + "x&s=1", 3), "pelmo://a?code=***&s=1");
    // The notice keeps the head before the first sign that could start or hide a value.
    EXPECT_EQ(redact_encoded("a code" + equals_sign_encoded(64) + "x b"), "a code" + too_deep);
    EXPECT_EQ(redact_url("pelmo://a?code" + equals_sign_encoded(64) + "x&s=1", 3), "pelmo://a?code" + too_deep);
}

// However long and however deeply encoded, a line costs a bounded amount of masking: one
// that would need more than the bound is not shown, rather than hold its thread.
TEST(RedactEncoded, TextNeedingMoreWorkThanTheBoundIsNotShown) {
    const std::string costly = "state=" + std::string(1 << 20, 'a') + " code" + equals_sign_encoded(60) + "x";
    EXPECT_EQ(redact_encoded(costly), "state<text too costly to mask, not shown>");
    // A URL is cut before it is masked: only its head is ever worked on.
    EXPECT_EQ(redact_url(costly), "state=" + std::string(core::logsafe::MAX_EMBEDDED_BYTES - 6, 'a') + " [cut: " +
                                      std::to_string(costly.size() - core::logsafe::MAX_EMBEDDED_BYTES) +
                                      " more bytes not kept]");
    // The same depth on a line of ordinary length is masked.
    EXPECT_EQ(redact_encoded("state=a code" + equals_sign_encoded(60) + "x"), "state=a code=***");
}

// Above its floor, a line's work is bounded at 16 times its length: a line that needs a
// little more is not shown, one that needs a little less is masked as usual.
TEST(RedactEncoded, WorkBoundIsSixteenTimesTheLength) {
    // "A" under eight encodings: the line takes nine decoding passes over its whole length,
    // so its plain part costs about 19 times its length and the encoded part about 9.
    std::string chain = "%41";
    for (int i = 0; i < 7; ++i) chain = "%25" + chain.substr(1);
    std::string chains;
    for (int i = 0; i < 50'000; ++i) chains += chain + " ";
    const auto line = [&](std::size_t plain) { return std::string(plain, 'a') + " " + chains; };
    // 16 times the length falls at 2,700,000 plain bytes; 10% of the line either side
    // is about 16.3 and 15.7 times its length.
    EXPECT_TRUE(redact_encoded(line(3'060'000)) == std::string(3'060'000, 'a') + " <text too costly to mask, not shown>");
    const std::string under = line(2'340'000);
    EXPECT_EQ(redact_encoded(under), under);
}

// An entry keeps 256 KiB of a message, and a line embeds 128 KiB of an outside text.
// (Compared as truth values: a failure would print a quarter-megabyte.)
TEST(RedactEntry, KeepsItsSizeExactly) {
    const std::string entry(256 * 1024, 'a');
    EXPECT_TRUE(core::logsafe::redact_entry(entry) == entry);
    EXPECT_TRUE(core::logsafe::redact_entry(entry + "bc") == entry + " [cut: 2 more bytes not kept]");
    EXPECT_TRUE(core::logsafe::redact_line(entry + "bc\n") == entry + " [cut: 2 more bytes not kept]\n");
    const std::string embedded(128 * 1024, 'a');
    EXPECT_TRUE(redact_url(embedded) == embedded);
    EXPECT_TRUE(redact_url(embedded + "b") == embedded + " [cut: 1 more bytes not kept]");
    // The JSON text keeps the same share; what it leaves out is counted as it would be
    // written: a", "b"]
    EXPECT_TRUE(core::logsafe::redact_json(base::Json::array({embedded, "b"})) ==
                "[\"" + embedded.substr(1) + " [cut: 8 more bytes not kept]");
}

// A message longer than an entry keeps is cut; a value that runs into the cut is masked
// as if it ran on, in either form and at any depth, so no head of a secret shows.
TEST(RedactEntry, ValueRunningIntoTheCutIsMaskedAsIfItRanOn) {
    using core::logsafe::detail::redact_entry;
    struct Case {
        const char* what;
        std::string msg;
        std::size_t keep;
        std::string shown;
    };
    const Case cases[] = {
        {"short enough: whole, no note", "a code=v b", 10, "a code=*** b"},
        {"text without secrets", "hello world", 5, "hello [cut: 6 more bytes not kept]"},
        {"name=value", "a code=SECRET&x=1", 10, "a code=*** [cut: 7 more bytes not kept]"},
        {"quoted value", "{'password': 'SECRET', 'x': 1}", 17, "{'password': '*** [cut: 13 more bytes not kept]"},
        {"quoted value ending in a backslash", "{\"otp\": \"SE\\\"CRET\"}", 12,
         "{\"otp\": \"*** [cut: 7 more bytes not kept]"},
        {"quoted value cut right behind its quote", "{'code': 'SECRET'}", 17, "{'code': '***' [cut: 1 more bytes not kept]"},
        {"value below two encodings", "x%3Fcode%253DSECRET%2526y=1", 17, "x?code=*** [cut: 10 more bytes not kept]"},
        {"quoted value below an encoding", "%7B%22password%22%3A%20%22SECRET%22%7D", 30,
         "{\"password\": \"*** [cut: 8 more bytes not kept]"},
        {"an escape cut in two", "a code%3DSECRET%41", 17, "a code=*** [cut: 1 more bytes not kept]"},
        {"a character is never split", "ab\xC3\xA9" "cd", 3, "ab [cut: 4 more bytes not kept]"},
        {"bytes that are not UTF-8", "a\xFF" "b\xC3", 4, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"a stray continuation byte at the cut", "ab\x80\x80" "cd", 3, "ab\xEF\xBF\xBD [cut: 3 more bytes not kept]"},
    };
    for (const Case& c : cases) {
        const std::string shown = redact_entry(c.msg, c.keep);
        EXPECT_EQ(shown, c.shown) << c.what;
        // The scrub at the next start finds nothing to change in it.
        EXPECT_EQ(redact_encoded(shown), shown) << c.what;
    }
}

}  // namespace

namespace {

using core::logsafe::redact_encoded;

// What stands before a name may reach the log escaped: JSON writes a line break as \n, a
// control character as \u0001, a quote as \"; the quoted form writes U+00A0 as \xa0 and
// U+2028 as \u2028. Each depth of escapes is seen through, and the value masked where it
// stands: the line keeps its form, a JSON text stays a JSON text.
TEST(RedactEncoded, SeesThroughEscapesAtEveryDepthAndKeepsTheForm) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"JSON text with a line break", R"({"m":"x\ncode=S1 y"})", R"({"m":"x\ncode=*** y"})"},
        {"JSON escapes before the name", R"(["\tcode=S", "\rotp=S", "\bhotp=S", "\fcode=S", "\u0001oid=S"])",
         R"(["\tcode=***", "\rotp=***", "\bhotp=***", "\fcode=***", "\u0001oid=***"])"},
        {"a value ends at an escaped quote", R"({"m":"\"code=S\" and more"})", R"({"m":"\"code=***\" and more"})"},
        {"a space written as a hex escape", R"("a\u00a0code=S b\u3000otp=T")", R"("a\u00a0code=*** b\u3000otp=***")"},
        {"U+200B, neither letter nor white space", R"("a\u200bcode=S")", R"("a\u200bcode=***")"},
        {"a surrogate pair of a symbol", R"("\ud83d\ude00code=S")", R"("\ud83d\ude00code=***")"},
        {"a surrogate pair of a letter is a letter", R"("\ud835\udc00code=S")", R"("\ud835\udc00code=S")"},
        {"a lone surrogate is no letter", R"("\ud835code=S")", R"("\ud835code=***")"},
        {"a slash as JSON may escape it", R"("x\/code=S")", R"("x\/code=***")"},
        {"the quoted form's hex escapes", R"('a/\ncode=S' 'b\xa0otp=T' 'c\u2028oid=U' 'd\x08hotp=V')",
         R"('a/\ncode=***' 'b\xa0otp=***' 'c\u2028oid=***' 'd\x08hotp=***')"},
        {"the quoted form's eight-digit escape", R"('\U0001f600code=S')", R"('\U0001f600code=***')"},
        {"a value runs through escapes to its end", R"({"m":"\ncode=ab\u0041cd\tnext"})", R"({"m":"\ncode=***\tnext"})"},
        {"stringified twice", R"("{\"m\":\"x\\ncode=S\"}")", R"("{\"m\":\"x\\ncode=***\"}")"},
        {"stringified three times", R"("\"{\\\"m\\\":\\\"x\\\\ncode=S\\\"}\"")",
         R"("\"{\\\"m\\\":\\\"x\\\\ncode=***\\\"}\"")"},
        {"quoted key inside a JSON text", R"("{\"password\": \"a\\\"b\"}")", R"("{\"password\": \"***\"}")"},
        {"quoted key behind an escaped line break", R"({"m":"{\n'otp': 'S'}"})", R"({"m":"{\n'otp': '***'}"})"},
        {"a word before an escape stays a word", R"("xcode=S \ncodes=T my\_code=U")", R"("xcode=S \ncodes=T my\_code=U")"},
        {"a backslash that escapes nothing leaves the letter", R"("a\qcode=S \q/code=T")", R"("a\qcode=S \q/code=***")"},
        {"an escape below a percent-encoding", "{\"m\":\"x\\ncode%3DS\"}", "{\"m\":\"x\\ncode=***\"}"},
        {"a percent-encoding below an escape", R"("x\u000acode%253DS")", R"("x\u000acode=***")"},
        {"nothing to mask keeps its escapes", R"({"m":"a\nb \u0041 \\ \"c\""})", R"({"m":"a\nb \u0041 \\ \"c\""})"},
    };
    for (const Case& c : cases) {
        const std::string shown = redact_encoded(c.in);
        EXPECT_EQ(shown, c.out) << c.what;
        EXPECT_EQ(redact_encoded(shown), shown) << c.what;
    }
    // A JSON text whose value is masked is still a JSON text.
    EXPECT_EQ(base::json::parse(redact_encoded(R"({"m":"x\ncode=S1 y", "n": ["\u0001otp=T"]})")),
              base::json::parse(R"({"m":"x\ncode=*** y", "n": ["\u0001otp=***"]})"));
    // Escapes that keep decoding into further escapes are followed 64 levels deep.
    std::string deep = "\\n";
    for (int i = 0; i < 65; ++i) deep = "\\u005c" + deep.substr(1);
    EXPECT_EQ(redact_encoded("a" + deep + "code=S"), "a<text escaped more than 64 levels deep, not shown>");
}

}  // namespace

namespace {

using core::logsafe::redact_encoded;

// "\n" under `levels` further escapes of its backslash ("\u005c", then "\x5c" in turn):
// the line break shows after levels + 1 decodings.
std::string line_break_escaped(int levels) {
    std::string text = "\\n";
    for (int i = 0; i < levels; ++i) text = (i % 2 ? "\\x5c" : "\\u005c") + text.substr(1);
    return text;
}

std::string percent_equals(int passes) {
    std::string text = "%3D";
    for (int i = 1; i < passes; ++i) text = "%25" + text.substr(1);
    return text;
}

// Every depth up to the bound is seen through, escapes and percent-encodings alike: a
// bound cut short anywhere below 64 fails a row here.
TEST(RedactEncoded, SecretsAtEveryDepthUpToTheBoundAreMasked) {
    for (int depth : {5, 8, 16, 31, 47, 62, 63}) {
        const std::string escaped = "a" + line_break_escaped(depth) + "code=S1 b";
        EXPECT_EQ(redact_encoded(escaped), "a" + line_break_escaped(depth) + "code=*** b") << "escape depth " << depth;
    }
    for (int passes : {5, 9, 17, 33, 48, 64}) {
        EXPECT_EQ(redact_encoded("a code" + percent_equals(passes) + "S1 b"), "a code=*** b") << "passes " << passes;
    }
    EXPECT_EQ(redact_encoded("a" + line_break_escaped(64) + "code=S1 b"),
              "a<text escaped more than 64 levels deep, not shown>");
}

// Each text alone is cheap to mask, but a value of many of them shares one bound: past
// it, the value as a whole becomes a notice rather than each text costing a bound.
TEST(RedactJson, AValueOfManyCostlyTextsSharesOneBound) {
    std::string escaped = "\\n";
    for (int i = 0; i < 63; ++i) escaped = "\\x5c" + escaped.substr(1);
    const std::string text = "a code" + percent_equals(63) + "S1 b" + escaped + "otp=T";
    EXPECT_EQ(redact_encoded(text), "a code=*** b" + escaped + "otp=***");
    base::Json few = base::Json::array();
    for (int i = 0; i < 2; ++i) few.push_back(text);
    EXPECT_EQ(core::logsafe::redact_json(few).find("S1"), std::string::npos);
    EXPECT_NE(core::logsafe::redact_json(few).find("code=***"), std::string::npos);
    base::Json many = base::Json::array();
    for (int i = 0; i < 404; ++i) many.push_back(text);
    EXPECT_EQ(core::logsafe::redact_json(many), "<text too costly to mask, not shown>");
    // Inside a OneBound the entry that quotes the value draws on what the value left.
    {
        core::logsafe::OneBound bound;
        EXPECT_EQ(core::logsafe::redact_json(many), "<text too costly to mask, not shown>");
        EXPECT_EQ(core::logsafe::redact_entry("[frontend] " + text), "[frontend] a code<text too costly to mask, not shown>");
        EXPECT_EQ(core::logsafe::redact_entry("[frontend] plain words"), "[frontend] plain words");
    }
    // Its end gives the thread its own bound per text again.
    EXPECT_EQ(core::logsafe::redact_entry("[frontend] " + text), "[frontend] a code=*** b" + escaped + "otp=***");
}

// A notice replaces only the text: the tag, the method and the error's type before it
// stay, and the entry is still settled.
TEST(RedactEntry, ANoticeKeepsTheEntrysHead) {
    const std::string deep = line_break_escaped(70) + "code=S";
    const std::string bridge_error = "[kit] ERROR bridge call prepare_upload_set failed: ValueError('a/" + deep +
                                     "')\nValueError: a/" + deep + "\n    at tavlin.api.prepare_upload_set";
    const std::string notice = "<text escaped more than 64 levels deep, not shown>";
    struct Case {
        std::string msg, shown;
    };
    const Case cases[] = {
        {bridge_error, "[kit] ERROR bridge call prepare_upload_set failed: ValueError(" + notice},
        {"[frontend] state " + deep, "[frontend] state " + notice},
        {"[frontend] a code" + percent_equals(70) + "S", "[frontend] a code<text percent-encoded more than 64 levels deep, not shown>"},
    };
    for (const Case& c : cases) {
        const std::string shown = core::logsafe::redact_entry(c.msg);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(redact_encoded(shown), shown);
    }
}

}  // namespace
