// The environment's say in a launch: only TAVLIN_DEBUG set to exactly "1" asks for debug
// mode.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/startup.h"
#include "support/scoped_env.h"

namespace {

// The rows are near misses of "1": other true-sounding words, padding on either side, a trailing
// newline and the full-width digit, so the check must compare the whole value as it stands, with
// no trimming or number parsing.
TEST(StartupFlags, OnlyTavlinDebugExactlyOneTurnsDebuggingOn) {
    const struct {
        std::optional<std::string> value;
        bool debug;
    } rows[] = {
        {"1", true},      {std::nullopt, false}, {"", false},    {"0", false},   {"true", false},
        {"yes", false},   {"2", false},          {"01", false},  {"1 ", false},  {" 1", false},
        {"1\n", false},   {"１", false},
    };
    test_support::ScopedEnv debug("TAVLIN_DEBUG", std::nullopt);
    for (const auto& row : rows) {
        // The value is quoted in the trace so that padded rows such as "1 " and " 1" can be told
        // apart from "1" in a failure; an unset variable is written bare.
        SCOPED_TRACE(row.value ? "\"" + *row.value + "\"" : "unset");
        debug.set(row.value);
        EXPECT_EQ(shell::startup::debug_requested(), row.debug);
    }
}

}  // namespace
