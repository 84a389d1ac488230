// The build setting of the update key: configure refuses settings under which a stranger
// could sign an update. The check is the same script CMakeLists.txt includes, run alone.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace {

struct Row {
    const char* why;
    std::string key;
    bool packaged;
    std::string urls;       // ;-separated dev, stage, prod
    const char* refusal;    // nullptr: configure goes on
};

base::process::RunResult check(const Row& row) {
    return base::process::run({TAVLIN_CMAKE_COMMAND, "-DKEY=" + row.key, std::string("-DPACKAGED=") + (row.packaged ? "ON" : "OFF"),
                               "-DURLS=" + row.urls, "-P", std::string(TAVLIN_SOURCE_DIR) + "/cmake/update_key_check.cmake"},
                              {.timeout_seconds = 60});
}

}  // namespace

TEST(UpdateKeySetting, ConfigureStopsForKeysAStrangerCouldSignWith) {
    const std::string test_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const std::string own_key = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
    const std::string placeholders = "https://updates-dev.pelmo.invalid;https://updates-stage.pelmo.invalid;https://updates.pelmo.invalid";
    const std::string real = "https://updates-dev.pelmo.invalid;https://updates-stage.pelmo.invalid;https://updates.pelmo.example";
    const char* none = "without it every update is refused";
    const char* published = "its private half is published";
    const char* small = "point of small order";
    const std::vector<Row> rows = {
        {"default: no key, placeholders", "", false, placeholders, nullptr},
        {"test key in a development build", test_key, false, placeholders, nullptr},
        {"own key, packaged, real URLs", own_key, true, real, nullptr},
        {"no key, packaged", "", true, placeholders, none},
        {"no key, real URL", "", false, real, none},
        {"test key, packaged", test_key, true, placeholders, published},
        {"test key, real URL", test_key, false, real, published},
        {"http placeholder is no placeholder", "", false, "http://updates.pelmo.invalid", none},
        {"a placeholder with a port is still one", "", false, "https://updates.pelmo.invalid:8443", nullptr},
        // The host alone decides: what follows "#" or "?" never reaches the name lookup.
        {"\".invalid\" in the fragment, no key", "", false, "https://updates.pelmo.example#.invalid", none},
        {"\".invalid\" in the query, no key", "", false, "https://updates.pelmo.example?x.invalid", none},
        {"\".invalid\" in the fragment, test key", test_key, false, "https://updates.pelmo.example/#x.invalid",
         published},
        {"\".invalid\" in the path, test key", test_key, false, "https://updates.pelmo.example/x.invalid", published},
        // Near misses of a placeholder are refused as what they are: not recognised as one.
        {"upper-case INVALID", "", false, "https://updates.pelmo.INVALID",
         "update URL https://updates.pelmo.INVALID is not recognised as a placeholder"},
        {"a trailing dot", "", false, "https://updates.pelmo.invalid.",
         "update URL https://updates.pelmo.invalid. is not recognised as a placeholder"},
        {"a path", test_key, false, "https://updates.pelmo.invalid/channel",
         "update URL https://updates.pelmo.invalid/channel is not recognised as a placeholder"},
        {"identity with a real URL", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true, real, small},
        {"not 32 bytes", "AAAA", false, placeholders, "32-byte Ed25519 public key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const auto r = check(row);
        if (row.refusal == nullptr) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        } else {
            EXPECT_NE(r.exit_code, 0);
            // CMake wraps long messages; compare with the line breaks and indents taken out.
            std::string flat;
            for (char c : r.err)
                if (c != '\n' && c != ' ') flat += c;
            std::string want;
            for (const char* p = row.refusal; *p; ++p)
                if (*p != ' ') want += *p;
            EXPECT_NE(flat.find(want), std::string::npos) << r.err;
        }
    }
}

TEST(UpdateKeySetting, EveryEncodingOfAPointOfSmallOrderIsRefused) {
    // Little-endian y with the sign of x in the top bit. Each is refused even in the
    // mildest setting (a development build with placeholder URLs), where nothing else
    // would stop it. The non-canonical ones (y >= p, or x = 0 with the sign bit set) are
    // refused by strict verifiers, but not by every one a key may be checked with.
    const std::vector<std::pair<const char*, const char*>> keys = {
        {"identity (order 1)", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"identity, sign bit set on x = 0", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="},
        {"identity, y = p + 1", "7v///////////////////////////////////////38="},
        {"identity, y = p + 1, sign bit set", "7v////////////////////////////////////////8="},
        {"order 2 (y = -1)", "7P///////////////////////////////////////38="},
        {"order 2, sign bit set on x = 0", "7P////////////////////////////////////////8="},
        {"order 4 (y = 0), x even", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"order 4 (y = 0), x odd: the sign bit set", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="},
        {"order 4, y = p", "7f///////////////////////////////////////38="},
        {"order 4, y = p, sign bit set", "7f////////////////////////////////////////8="},
        {"order 8, first y, x even", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU="},
        {"order 8, first y, x odd", "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU="},
        {"order 8, second y, x even", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o="},
        {"order 8, second y, x odd", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o="},
    };
    const std::string placeholders =
        "https://updates-dev.pelmo.invalid;https://updates-stage.pelmo.invalid;https://updates.pelmo.invalid";
    for (const auto& [why, key] : keys) {
        SCOPED_TRACE(why);
        const auto r = check({why, key, false, placeholders, nullptr});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("point of small order"), std::string::npos) << r.err;
    }
}

TEST(UpdateKeySetting, TheArtifactOfABuildWithoutAKeyIsRefusedWithItsReasonBeforeAnythingCompiles) {
    // A real configure of the project, without a key, whose artifact is asked for: the
    // refusal comes first, and nothing of the program is compiled for an artifact that
    // cannot be made.
    std::string folder = (std::filesystem::temp_directory_path() / "tavlin-artifact-guard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const auto configure = base::process::run(
        {TAVLIN_CMAKE_COMMAND, "-S", TAVLIN_SOURCE_DIR, "-B", folder, "-G", "Ninja", "-DTAVLIN_BUILD_BENCH=OFF"},
        {.timeout_seconds = 240});
    ASSERT_EQ(configure.exit_code, 0) << configure.err;
    const auto build = base::process::run({TAVLIN_CMAKE_COMMAND, "--build", folder, "--target", "artifact", "-j", "4"},
                                          {.timeout_seconds = 240});
    EXPECT_NE(build.exit_code, 0);
    // The shell runs the guard's words: the reason must reach the output whole, not as a
    // quoting error of the shell.
    EXPECT_NE(build.out.find("artifact: set TAVLIN_MANIFEST_PUBKEY to the distribution's own key"), std::string::npos)
        << build.out << build.err;
    std::vector<std::string> compiled;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.path().extension() == ".o") compiled.push_back(e.path().string());
    EXPECT_TRUE(compiled.empty()) << compiled.size() << " objects compiled, such as " << compiled.front();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
