#pragma once
// The command line that runs tests of this binary again in a process of its own, for a
// test that needs a fresh process (one thread, a library that has not yet cached what it
// found, a second launch).
//
// The parent may be one shard of several (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX): a child
// that kept those would run only its own shard's part of its filter, which for a filter
// of one test is nothing at all, and pass. Nor does the child write the parent's report
// (GTEST_OUTPUT). Variables the child alone needs go on its command line, never into
// this process's environment, where other threads of the test may be reading it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

inline std::vector<std::string> rerun_argv(const std::vector<std::string>& gtest_args,
                                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv = {"env"};
    for (const char* inherited : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT"}) {
        argv.push_back("-u");
        argv.push_back(inherited);
    }
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.insert(argv.end(), gtest_args.begin(), gtest_args.end());
    return argv;
}

}  // namespace test_support
