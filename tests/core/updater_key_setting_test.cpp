// The build setting of the update key: configure refuses settings under which a stranger
// could sign an update. The check is the same script CMakeLists.txt includes, run alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace {

// One configure case: the key, packaging flag and URL list passed to the check script, and a
// fragment its refusal message must contain, or nullptr when configure must succeed.
struct Row {
    const char* why;
    std::string key;
    bool packaged;
    std::string urls;       // ;-separated dev, stage, prod
    const char* refusal;    // nullptr: configure goes on
};

// Runs CMake in script mode (-P) on the key check with KEY, PACKAGED (ON or OFF) and URLS defined
// as configure would pass them, giving it at most 60 seconds; the exit code and stderr come back
// in the result.
base::process::RunResult check(const Row& row) {
    return base::process::run({TAVLIN_CMAKE_COMMAND, "-DKEY=" + row.key, std::string("-DPACKAGED=") + (row.packaged ? "ON" : "OFF"),
                               "-DURLS=" + row.urls, "-P", std::string(TAVLIN_SOURCE_DIR) + "/cmake/update_key_check.cmake"},
                              {.timeout_seconds = 60});
}

}  // namespace

// Each row must either exit 0 or exit non-zero with its refusal fragment somewhere in stderr;
// packaging alone, or a single non-placeholder URL alone, is enough to demand a usable key.
TEST(UpdateKeySetting, ConfigureStopsForKeysAStrangerCouldSignWith) {
    const std::string test_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const std::string own_key = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
    const std::string placeholders = "https://updates-dev.pelmo.invalid;https://updates-stage.pelmo.invalid;https://updates.pelmo.invalid";
    const std::string real = "https://updates-dev.pelmo.invalid;https://updates-stage.pelmo.invalid;https://updates.pelmo.example";
    // These are fragments, not whole messages: the match below only needs each one to appear
    // somewhere in the wrapped output.
    const char* none = "without it every update is refused";
    const char* published = "its private half is published";
    const char* small = "point of small order";
    // The http row shows that an http URL does not count as a placeholder, so an empty key is
    // refused there just as with a real URL; the small-order rows are refused whether or not the
    // build is packaged.
    const std::vector<Row> rows = {
        {"default: no key, placeholders", "", false, placeholders, nullptr},
        {"test key in a development build", test_key, false, placeholders, nullptr},
        {"own key, packaged, real URLs", own_key, true, real, nullptr},
        {"no key, packaged", "", true, placeholders, none},
        {"no key, real URL", "", false, real, none},
        {"test key, packaged", test_key, true, placeholders, published},
        {"test key, real URL", test_key, false, real, published},
        {"http placeholder is no placeholder", "", false, "http://updates.pelmo.invalid", none},
        {"all zero (order 4)", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false, placeholders, small},
        {"identity", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true, real, small},
        {"order 2", "7P///////////////////////////////////////38=", false, placeholders, small},
        {"order 8", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=", false, placeholders, small},
        {"order 8, other sign", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o=", false, placeholders, small},
        {"identity, y = p + 1", "7v///////////////////////////////////////38=", false, placeholders, small},
        {"not 32 bytes", "AAAA", false, placeholders, "32-byte Ed25519 public key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const auto r = check(row);
        if (row.refusal == nullptr) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        } else {
            // Only a non-zero exit is required; the text is what tells one refusal from another.
            EXPECT_NE(r.exit_code, 0);
            // CMake wraps long messages; compare with the line breaks and indents taken out.
            std::string flat;
            // Only line feeds and spaces are dropped, so a break or indent CMake puts anywhere
            // inside the fragment cannot hide it.
            for (char c : r.err)
                if (c != '\n' && c != ' ') flat += c;
            // The fragment loses its spaces the same way, so "point of small order" is looked for
            // as "pointofsmallorder".
            std::string want;
            for (const char* p = row.refusal; *p; ++p)
                if (*p != ' ') want += *p;
            EXPECT_NE(flat.find(want), std::string::npos) << r.err;
        }
    }
}
