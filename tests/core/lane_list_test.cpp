// The README's list of lanes is written for the web interface's authors, who do not read
// the code; the method table in src/core/api.cpp is the one list. This holds the two
// together: every method the README names runs in the lane the README puts it in, every
// method it leaves out is quick, and each lane's bound is the one the README states.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/api.h"
#include "kit/internal/call_pool.h"

namespace {

using Lane = kit::Bridge::Lane;

struct ReadmeLane {
    std::string text;                // the bullet, its lines joined
    std::set<std::string> methods;   // the backquoted names after its parenthesis
    std::size_t bound = 0;           // the first number inside its parenthesis
};

// The sub-bullets of the README's bullet that begins "Calls run at the same time".
std::vector<ReadmeLane> readme_lanes(const std::string& readme) {
    std::istringstream in(readme);
    std::vector<std::string> bullets;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("- Calls run at the same time")) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.starts_with("  - ")) {
            bullets.push_back(line.substr(4));
        } else if (line.starts_with("    ") && !bullets.empty()) {
            bullets.back() += " " + line.substr(4);
        } else if (!bullets.empty()) {
            break;  // the list ends with the first line that is not part of it
        }
    }
    std::vector<ReadmeLane> lanes;
    const std::regex name("`([a-z_]+)`");
    const std::regex number("\\d+");
    for (const std::string& bullet : bullets) {
        ReadmeLane lane{bullet, {}, 0};
        const std::size_t open = bullet.find('(');
        const std::size_t close = bullet.find(')', open);
        if (open != std::string::npos && close != std::string::npos) {
            const std::string inner = bullet.substr(open, close - open);
            std::smatch m;
            if (std::regex_search(inner, m, number)) lane.bound = std::stoul(m.str());
            const std::string rest = bullet.substr(close);
            for (auto it = std::sregex_iterator(rest.begin(), rest.end(), name); it != std::sregex_iterator(); ++it)
                lane.methods.insert((*it)[1].str());
        }
        lanes.push_back(lane);
    }
    return lanes;
}

TEST(LaneList, TheReadmesLanesAreTheMethodTablesLanes) {
    const std::string readme = base::files::read_all(std::filesystem::path(TAVLIN_SOURCE_DIR) / "README.md");
    const std::vector<ReadmeLane> lanes = readme_lanes(readme);
    ASSERT_GE(lanes.size(), 2u) << "the README's bullet \"Calls run at the same time\" has lost its list of lanes";

    core::api::Api api;
    const std::vector<std::string> methods = api.methods();
    std::set<std::string> named;
    std::set<Lane> described;
    int unnamed_bullets = 0;
    for (const ReadmeLane& lane : lanes) {
        SCOPED_TRACE(lane.text);
        Lane which = Lane::Quick;
        if (lane.methods.empty()) {
            // The bullet of the methods it does not name: the quick lane.
            ++unnamed_bullets;
        } else {
            which = api.lane(*lane.methods.begin());
            ASSERT_NE(which, Lane::Quick) << *lane.methods.begin() << " is quick, not in the lane the README says";
            for (const std::string& method : lane.methods) {
                EXPECT_NE(std::find(methods.begin(), methods.end(), method), methods.end()) << method << " is no method";
                EXPECT_EQ(api.lane(method), which) << method << " runs in another lane than "
                                                   << *lane.methods.begin();
                named.insert(method);
            }
        }
        EXPECT_TRUE(described.insert(which).second) << "two bullets describe one lane";
        EXPECT_EQ(lane.bound, kit::detail::bridge_call_pool(which).max_workers()) << "the lane's bound";
    }
    EXPECT_EQ(unnamed_bullets, 1) << "one bullet says which lane the methods it does not name run in";
    for (const std::string& method : methods) {
        if (named.count(method)) continue;
        EXPECT_EQ(api.lane(method), Lane::Quick) << method << " is not quick: the README must name it";
    }
}

}  // namespace
