#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

using base::Json;
namespace js = base::json;

TEST(Json, WritesTheProgramsLayouts) {
    EXPECT_EQ(js::dump(Json::parse(R"({"a": 1, "b": 5.0})")), R"({"a": 1, "b": 5.0})");
    EXPECT_EQ(js::dump(Json::array({Json{{"name", "\xC3\xA9"}, {"n", 1}}}), {.indent = 2}),
              "[\n  {\n    \"name\": \"\\u00e9\",\n    \"n\": 1\n  }\n]");
    EXPECT_EQ(js::dump(Json{{"prod", 41}, {"dev", 7}}, {.sort_keys = true}), R"({"dev": 7, "prod": 41})");
    EXPECT_EQ(js::dump(Json{{"a", Json::array()}, {"b", Json::object()}, {"c", Json::array({1, Json::array({2})})}},
                       {.indent = 2}),
              "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    [\n      2\n    ]\n  ]\n}");
    EXPECT_EQ(js::dump(Json{{"a", Json::array({1})}}, {.indent = 0}), "{\n\"a\": [\n1\n]\n}");
    EXPECT_EQ(js::dump(Json::object()), "{}");
    EXPECT_EQ(js::dump(Json::array(), {.indent = 2}), "[]");
    // Characters outside ASCII as themselves; control characters and bytes that are not
    // UTF-8 stay escaped.
    EXPECT_EQ(js::dump(Json{{"\xE2\x84\xAA", "\xC2\xA0\xF0\x9F\x98\x80\n\x80"}}, {.ascii_only = false}),
              "{\"\xE2\x84\xAA\": \"\xC2\xA0\xF0\x9F\x98\x80\\n\\udc80\"}");
}

TEST(Json, WritesScalarsAsciiOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    const Json value = Json::array({"\xF0\x9F\x98\x80", std::string("\x7f\x00\"\\/\b\f\n\r\t", 10), NAN, inf, -inf,
                                    1e-05, 1e16, -0.0, 0.0001, std::uint64_t{18446744073709551615ULL},
                                    std::int64_t{-9223372036854775807LL - 1}, true, nullptr});
    EXPECT_EQ(js::dump(value),
              R"(["\ud83d\ude00", "\u007f\u0000\"\\/\b\f\n\r\t", NaN, Infinity, -Infinity, 1e-05, 1e+16, -0.0, )"
              R"(0.0001, 18446744073709551615, -9223372036854775808, true, null])");
}

// Large answers are written by these without a tree or a second copy; each must give
// dump()'s text to the byte, or the page reads another value than the one sent.
TEST(Json, DumpToDumpSizeAndListTextWriteWhatDumpWrites) {
    const Json values[] = {
        Json::parse(R"({"a": [1, 2.5, "x"], "b": {}, "c": []})"),
        Json::array({"mixed \xC3\xA9 \xF0\x9F\x98\x80 and \xFF\xE2\x82 between \"quotes\" \\ \x01\n", ""}),
        Json{{"\xE2\x84\xAA", Json::array({NAN, -0.0, 1e16, std::uint64_t{18446744073709551615ULL}})}},
        Json::array(),
    };
    const js::DumpOptions layouts[] = {{}, {.indent = 2}, {.sort_keys = true}, {.ascii_only = false}};
    for (const Json& value : values) {
        for (const js::DumpOptions& options : layouts) {
            const std::string text = js::dump(value, options);
            EXPECT_EQ(js::dump_size(value, options), text.size()) << text;
            std::string out = "head ";
            js::dump_to(out, value, options);
            EXPECT_EQ(out, "head " + text);
        }
    }
    // A list written item by item, across blocks, is the dump of the whole list.
    Json whole = Json::array();
    js::ListText list;
    EXPECT_EQ(list.str(), "[]");
    for (int i = 0; i < 20000; ++i) {
        const Json item{{"name", "clip-" + std::to_string(i) + "-\xC3\xA9\xFF"}, {"n", i}, {"half", i / 2.0}};
        whole.push_back(item);
        list.push_back(item);
    }
    const std::string text = js::dump(whole);
    ASSERT_GT(text.size(), std::size_t{1} << 20);  // more than one block
    EXPECT_EQ(list.size(), text.size());
    EXPECT_EQ(list.items(), 20000u);
    EXPECT_TRUE(list.str() == text);

    // For a reader whose JSON has no word for them, non-finite numbers become null.
    const double inf = std::numeric_limits<double>::infinity();
    const Json odd = Json::array({NAN, inf, -inf, 1.5});
    EXPECT_EQ(js::dump(odd, {.non_finite_as_null = true}), "[null, null, null, 1.5]");
    EXPECT_EQ(js::dump_size(odd, {.non_finite_as_null = true}), 23u);
}

TEST(Json, NamesThatAreNotUtf8RoundTrip) {
    const std::string name = "clip\xFF\xE2\x82.mp4";
    const std::string text = js::dump(Json{{"name", name}});
    EXPECT_EQ(text, R"({"name": "clip\udcff\udce2\udc82.mp4"})");
    EXPECT_EQ(js::parse(text)["name"].get<std::string>(), name);
    // Sorted by code point: the escaped bytes fall between U+D7FF and U+E000.
    EXPECT_EQ(js::dump(Json{{"\xFF", 1}, {"\xEE\x80\x80", 2}, {"\xED\x9F\xBF", 3}, {"b", 4}, {"B", 5}},
                       {.sort_keys = true}),
              R"({"B": 5, "b": 4, "\ud7ff": 3, "\udcff": 1, "\ue000": 2})");
}

TEST(Json, AnyBytesRoundTripThroughDumpAndParse) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) {
            // Mostly the interesting high bytes, some ASCII and controls.
            const unsigned r = random() % 4;
            b = static_cast<char>(r == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
        }
        const std::string text = js::dump(Json{{bytes, Json::array({bytes})}}, {.indent = round % 2 ? 2 : -1});
        ASSERT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\n'; }))
            << text;
        const Json back = js::parse(text);
        ASSERT_EQ(back.begin().key(), bytes) << text;
        ASSERT_EQ(back.begin().value()[0].get<std::string>(), bytes) << text;
    }
}

TEST(Json, ParseKeepsTypesOrderAndExactIntegers) {
    const Json v = js::parse(" {\"z\": 5, \"a\": 5.0, \"big\": 18446744073709551615, \"neg\": -9223372036854775808,"
                             " \"e\": 1E2, \"s\": \"\\u00e9\\ud83d\\ude00\\/\", \"n\": null, \"t\": [true, false],"
                             " \"z\": 6, \"huge\": 1e400, \"tiny\": -1e-400, \"wide\": 123456789012345678901234} ");
    EXPECT_EQ(js::dump(v), R"({"z": 6, "a": 5.0, "big": 18446744073709551615, "neg": -9223372036854775808, )"
                           R"("e": 100.0, "s": "\u00e9\ud83d\ude00/", "n": null, "t": [true, false], )"
                           R"("huge": Infinity, "tiny": -0.0, "wide": 1.2345678901234569e+23})");
    EXPECT_TRUE(v["z"].is_number_integer());
    EXPECT_TRUE(v["a"].is_number_float());
    EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(v["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
}

// The names errors show: an unsigned integer is an int like any other, 5.0 a float.
TEST(Json, TypeNamesAsErrorsShowThem) {
    const Json v = js::parse(R"([{}, [], "s", true, 5, 18446744073709551615, -1, 5.0, null])");
    const char* names[] = {"dict", "list", "str", "bool", "int", "int", "int", "float", "NoneType"};
    ASSERT_EQ(v.size(), std::size(names));
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(js::type_name(v[i]), names[i]) << js::dump(v[i]);
}

// A repeated key keeps its first place and takes the last value, in small objects and in
// big ones alike (the reader indexes the keys of big objects), whether the repeat comes
// before the object is big or after.
TEST(Json, RepeatedKeysKeepFirstPlaceAndLastValue) {
    std::mt19937 random(8);
    for (const std::size_t members : {2u, 15u, 16u, 17u, 40u, 600u}) {
        for (const unsigned distinct : {3u, 20u, 1000u}) {
            std::string text = "{";
            Json expected = Json::object();
            for (std::size_t i = 0; i < members; ++i) {
                const std::string key = "k" + std::to_string(random() % distinct);
                text += (i ? ", \"" : "\"") + key + "\": [" + std::to_string(i) + "]";
                expected[key] = Json::array({i});
            }
            text += "}";
            ASSERT_EQ(js::dump(js::parse(text)), js::dump(expected)) << members << " " << distinct;
        }
    }
    EXPECT_EQ(js::dump(js::parse(R"({"a": 1, "b": {"a": 2, "a": 3}, "a": 4})")), R"({"a": 4, "b": {"a": 3}})");
}

TEST(Json, ParseRejectsWhatIsNotJson) {
    const char* bad[] = {
        "\xEF\xBB\xBF{}", "NaN", "[Infinity]", "-Infinity", "{} x", "", "[1,]", "{'a': 1}", "01", "1.", "[\"a\nb\"]",
        "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc41\"", "\"\xFF\"", "{\"a\" 1}", "[1 2]", "\"open", "tru",
    };
    for (const char* text : bad) {
        EXPECT_THROW(js::parse(text), base::ValueError) << text;
    }
    try {
        js::parse("[1, 2");
        FAIL();
    } catch (const base::ValueError& e) {
        EXPECT_EQ(e.type_name(), "JSONDecodeError");
        EXPECT_STREQ(e.what(), "Expecting ',' delimiter: line 1 column 6 (char 5)");
    }
    EXPECT_THROW(js::parse(std::string(2000, '[') + std::string(2000, ']')), base::ValueError);
}

}  // namespace
