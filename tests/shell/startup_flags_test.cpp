// The environment's say in a launch: only TAVLIN_DEBUG set to exactly "1" asks for debug
// mode.
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/startup.h"

namespace {

TEST(StartupFlags, OnlyTavlinDebugExactlyOneTurnsDebuggingOn) {
    const struct {
        std::optional<std::string> value;
        bool debug;
    } rows[] = {
        {"1", true},      {std::nullopt, false}, {"", false},    {"0", false},   {"true", false},
        {"yes", false},   {"2", false},          {"01", false},  {"1 ", false},  {" 1", false},
        {"1\n", false},   {"１", false},
    };
    const char* old = ::getenv("TAVLIN_DEBUG");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? "\"" + *row.value + "\"" : "unset");
        if (row.value)
            ::setenv("TAVLIN_DEBUG", row.value->c_str(), 1);
        else
            ::unsetenv("TAVLIN_DEBUG");
        EXPECT_EQ(shell::startup::debug_requested(), row.debug);
    }
    if (saved)
        ::setenv("TAVLIN_DEBUG", saved->c_str(), 1);
    else
        ::unsetenv("TAVLIN_DEBUG");
}

}  // namespace
