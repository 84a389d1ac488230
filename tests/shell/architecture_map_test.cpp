// The map (ARCHITECTURE.md) names every source file of the program, and every file it
// names is there: a file added, moved or removed without the map fails here.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = TAVLIN_SOURCE_DIR;

std::vector<std::string> backquoted(const std::string& text) {
    std::vector<std::string> out;
    const std::regex quoted("`([^`]+)`");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

bool is_file_name(const std::string& word) {
    static const std::regex file(R"([A-Za-z0-9_./*]+\.(cpp|h|proto|in))");
    return std::regex_match(word, file);
}

// The files a row of the map's file table names: its first cell's first path, and the
// names after it, which lie in that path's folder unless they say otherwise.
std::vector<std::string> row_files(const std::string& row) {
    const std::size_t cell_end = row.find('|', 1);
    std::vector<std::string> files;
    std::string folder;
    for (const std::string& word : backquoted(row.substr(1, cell_end - 1))) {
        if (!is_file_name(word)) continue;
        if (word.starts_with("src/") || word.starts_with("tests/")) {
            files.push_back(word);
            folder = fs::path(word).parent_path().string();
        } else {
            files.push_back(folder + "/" + word);
        }
    }
    return files;
}

TEST(ArchitectureMap, NamesEverySourceFileAndOnlyFilesThatExist) {
    const std::string map = base::files::read_all(SOURCE / "ARCHITECTURE.md");
    std::istringstream lines(map);
    std::set<std::string> named;
    bool in_files = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("## ")) in_files = line == "## Files";
        if (in_files && line.starts_with("| `")) {
            for (const std::string& file : row_files(line)) named.insert(file);
        } else {
            // Elsewhere a file is named by its path below src/, or from the root.
            for (const std::string& word : backquoted(line)) {
                if (!is_file_name(word) || word.find('/') == std::string::npos) continue;
                const bool exists = fs::exists(SOURCE / word) || fs::exists(SOURCE / "src" / word);
                EXPECT_TRUE(exists) << "the map names " << word << ", which is not there:\n" << line;
            }
        }
    }
    ASSERT_FALSE(named.empty()) << "no file table under \"## Files\"";
    for (const std::string& file : named) EXPECT_TRUE(fs::exists(SOURCE / file)) << "the map names " << file << ", which is not there";

    for (const auto& entry : fs::recursive_directory_iterator(SOURCE / "src")) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".proto" && ext != ".in") continue;
        const std::string file = fs::relative(entry.path(), SOURCE).string();
        EXPECT_TRUE(named.count(file)) << file << " is not in the map's file table (ARCHITECTURE.md)";
    }
}

}  // namespace
