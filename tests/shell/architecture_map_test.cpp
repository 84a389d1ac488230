// The map (ARCHITECTURE.md) is held to the code: it names every source file of the program
// and only files that are there; every function, class and method it names is in the code,
// in the file it gives beside the name; the guarded start-up steps stand in the code's
// order; and what it says of the lanes is what the lane list says.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/api.h"
#include "kit/bridge.h"

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = TAVLIN_SOURCE_DIR;

std::string map_text() { return base::files::read_all(SOURCE / "ARCHITECTURE.md"); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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

// A path the map gives from the root or from src/, as it is in the tree; nothing when
// neither is there.
std::optional<fs::path> in_tree(const std::string& path) {
    for (const fs::path& base : {SOURCE, SOURCE / "src"})
        if (fs::exists(base / path)) return fs::relative(base / path, SOURCE);
    return std::nullopt;
}

// Every source file of the program, by its path from the root, with its text.
const std::map<std::string, std::string>& sources() {
    static const std::map<std::string, std::string> texts = [] {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(SOURCE / "src")) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".in" && ext != ".proto")) continue;
            out[fs::relative(entry.path(), SOURCE).string()] = base::files::read_all(entry.path());
        }
        return out;
    }();
    return texts;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A file's code without its comments and with its string and character literals emptied,
// so that a name the map gives is found where the code declares it, never in prose.
std::string code_only(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
            out += ' ';
        } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !is_word_char(text[i - 1]) || text[i - 1] == '8')) {
            const std::size_t open = text.find('(', i + 2);
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = text.find(close, open);
            i = end == std::string::npos ? text.size() : end + close.size();
            out += "\"\"";
        } else if (text[i] == '"' || (text[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))))) {
            const char quote = text[i];
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != quote && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
            out += quote;
            out += quote;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Every source file's code, as code_only leaves it.
const std::map<std::string, std::string>& codes() {
    static const std::map<std::string, std::string> texts = [] {
        std::map<std::string, std::string> out;
        for (const auto& [file, text] : sources()) out[file] = code_only(text);
        return out;
    }();
    return texts;
}

// Where `word` stands as a whole word of `text`, in order.
std::vector<std::size_t> word_places(const std::string& text, const std::string& word) {
    std::vector<std::size_t> places;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end])))
            places.push_back(at);
    }
    return places;
}

bool has_word(const std::string& text, const std::string& word) { return !word_places(text, word).empty(); }

// Whether a file declares `name` as a namespace (alone or inside a nested name such as
// `namespace core::update`), a class, a struct or an enum.
bool declares_scope(const std::string& text, const std::string& name) {
    for (std::size_t at : word_places(text, name)) {
        // Back over the outer parts of a nested namespace name.
        while (at >= 2 && text.compare(at - 2, 2, "::") == 0) {
            at -= 2;
            while (at > 0 && is_word_char(text[at - 1])) --at;
        }
        std::size_t keyword_end = at;
        while (keyword_end > 0 && std::isspace(static_cast<unsigned char>(text[keyword_end - 1]))) --keyword_end;
        if (keyword_end == at) continue;
        std::size_t keyword_start = keyword_end;
        while (keyword_start > 0 && is_word_char(text[keyword_start - 1])) --keyword_start;
        const std::string keyword = text.substr(keyword_start, keyword_end - keyword_start);
        if (keyword == "namespace" || keyword == "class" || keyword == "struct" || keyword == "enum") return true;
    }
    return false;
}

// Whether code declares or defines `name`: it stands after a type (a word that is no
// statement keyword, or the end of `>`, `&`, `*`), or after `scope::`.
bool declares(const std::string& code, const std::string& scope, const std::string& name) {
    static const std::set<std::string> not_types = {"return", "throw", "else", "case", "new", "delete", "co_return",
                                                    "co_await", "co_yield", "goto", "not", "and", "or"};
    for (const std::size_t at : word_places(code, name)) {
        if (!scope.empty() && at >= scope.size() + 2 && code.compare(at - 2, 2, "::") == 0 &&
            code.compare(at - 2 - scope.size(), scope.size(), scope) == 0 &&
            (at - 2 - scope.size() == 0 || !is_word_char(code[at - 3 - scope.size()])))
            return true;
        std::size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
        if (before == 0) continue;
        const char c = code[before - 1];
        if ((c == '>' && !(before >= 2 && code[before - 2] == '-')) || c == '&' || c == '*') return true;
        if (!is_word_char(c)) continue;
        std::size_t start = before;
        while (start > 0 && is_word_char(code[start - 1])) --start;
        if (!not_types.count(code.substr(start, before - start))) return true;
    }
    return false;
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

// A backquoted word of the map, with what stands around it.
struct Quote {
    std::string line;
    std::string word;
    std::string paired;               // the backquoted word right after it in parentheses, if any
    std::optional<fs::path> folder;   // of the path named last before it in its paragraph or table row
    bool in_file_table = false;
};

std::vector<Quote> quotes(const std::string& map) {
    std::vector<Quote> out;
    bool in_files = false;
    std::optional<fs::path> folder;
    const std::regex quoted("`([^`]+)`");
    for (const std::string& line : lines_of(map)) {
        if (line.starts_with("## ")) in_files = line == "## Files";
        // A paragraph's lines share the folder named last; a blank line, a heading and each
        // table row start afresh.
        if (line.empty() || line.starts_with("#") || line.starts_with("|")) folder.reset();
        for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it) {
            Quote q{line, (*it)[1].str(), "", folder, in_files && line.starts_with("| `")};
            const std::string after = line.substr(std::size_t(it->position() + it->length()));
            if (after.starts_with(" (`")) q.paired = after.substr(3, after.find('`', 3) - 3);
            out.push_back(q);
            if (q.word.find('/') == std::string::npos) continue;
            if (const std::optional<fs::path> found = in_tree(q.word))
                folder = fs::is_directory(SOURCE / *found) ? *found : found->parent_path();
        }
    }
    return out;
}

TEST(ArchitectureMap, NamesEverySourceFileAndOnlyFilesThatExist) {
    const std::string map = map_text();
    std::set<std::string> named;
    bool in_files = false;
    for (const std::string& line : lines_of(map)) {
        if (line.starts_with("## ")) in_files = line == "## Files";
        if (in_files && line.starts_with("| `"))
            for (const std::string& file : row_files(line)) named.insert(file);
    }
    ASSERT_FALSE(named.empty()) << "no file table under \"## Files\"";
    for (const std::string& file : named) EXPECT_TRUE(fs::exists(SOURCE / file)) << "the map names " << file << ", which is not there";

    // Outside the table a file is named by its path from the root or from src/, or by its
    // bare name after a path of its folder.
    for (const Quote& q : quotes(map)) {
        if (q.in_file_table || !is_file_name(q.word)) continue;
        if (q.word.find('/') != std::string::npos) {
            EXPECT_TRUE(in_tree(q.word)) << "the map names " << q.word << ", which is not there:\n" << q.line;
        } else if (!q.folder) {
            ADD_FAILURE() << "the map names " << q.word << " with no path of its folder before it:\n" << q.line;
        } else {
            EXPECT_TRUE(fs::exists(SOURCE / *q.folder / q.word))
                << "the map names " << q.word << ", which is not in " << q.folder->string() << ":\n" << q.line;
        }
    }

    for (const auto& [file, text] : sources()) {
        if (file.ends_with(".h")) continue;
        EXPECT_TRUE(named.count(file)) << file << " is not in the map's file table (ARCHITECTURE.md)";
    }
}

// A name the map gives in backquotes: a qualified one (`ns::function`, `Class::method`,
// `kit::current().start`) or a bare identifier (`guarded`, `post_to_main`, `table()`).
struct CodeName {
    std::vector<std::string> parts;  // the qualified name's parts, the named thing last
    std::string member;              // a member reached from the call's result, if any
};

std::optional<CodeName> code_name(const std::string& word) {
    static const std::regex qualified(R"(([A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)(?:\(\)(?:\.([A-Za-z_]\w*))?)?)");
    std::smatch m;
    if (!std::regex_match(word, m, qualified)) return std::nullopt;
    CodeName name;
    const std::string path = m[1].str();
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find("::", start);
        name.parts.push_back(path.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    name.member = m[2].str();
    return name;
}

// A file holds a qualified name when each qualifier is a namespace or a class it declares
// and it declares the named thing (inside the last one, or as `Last::name`).
bool holds(const std::string& code, const CodeName& name) {
    for (std::size_t i = 0; i + 1 < name.parts.size(); ++i)
        if (!declares_scope(code, name.parts[i])) return false;
    return declares(code, name.parts[name.parts.size() - 2], name.parts.back());
}

// The file itself and the headers that declare what it defines.
std::vector<std::string> file_and_headers(const fs::path& file) {
    const fs::path folder = file.parent_path();
    const std::string stem = file.stem().string();
    std::vector<std::string> out{file.string(), (folder / (stem + ".h")).string(),
                                 (folder / "internal" / (stem + ".h")).string()};
    return out;
}

TEST(ArchitectureMap, EveryNameItGivesIsInTheCodeWhereItSays) {
    std::size_t qualified = 0;
    for (const Quote& q : quotes(map_text())) {
        const std::optional<CodeName> name = code_name(q.word);
        if (!name) continue;  // a path, JSON, a line of script or of a command
        SCOPED_TRACE(q.line);
        const bool bare = name->parts.size() == 1 && name->member.empty();
        // A bare name may be a page's method, which the code has as text; a qualified one
        // must be declared.
        std::vector<std::string> holders;
        for (const auto& [file, code] : bare ? sources() : codes())
            if (bare ? has_word(code, q.word.substr(0, q.word.find('('))) : holds(code, *name)) holders.push_back(file);
        if (bare) {
            // A bare name is a word of the code, or a file of the folder just named (a script).
            EXPECT_TRUE(!holders.empty() || (q.folder && fs::exists(SOURCE / *q.folder / q.word)))
                << "the map names " << q.word << ", which is nowhere in src/";
        } else {
            ++qualified;
            EXPECT_FALSE(holders.empty()) << "the map names " << q.word << ", which src/ does not declare";
        }
        if (!name->member.empty()) {
            // What the call returns is declared beside it: `kit::current().start` is Kit's start.
            bool found = false;
            for (const std::string& file : holders) found = found || declares(codes().at(file), "", name->member);
            EXPECT_TRUE(found) << "the map names " << q.word << ", and no file that declares " << name->parts.back()
                               << " declares " << name->member;
        }
        // Where the map gives the file beside the name, the name is in that file or in the
        // header that declares what it defines.
        if (holders.empty() || !is_file_name(q.paired)) continue;
        const std::optional<fs::path> file = in_tree(q.paired);
        if (!file) continue;  // the file check says so
        bool there = false;
        for (const std::string& candidate : file_and_headers(*file))
            there = there || std::find(holders.begin(), holders.end(), candidate) != holders.end();
        EXPECT_TRUE(there) << "the map puts " << q.word << " in " << file->string() << ", which does not hold it";
    }
    EXPECT_GT(qualified, 10u) << "the map names hardly any function by its qualified name";
}

// The list item of the map's start-up path that begins with `guarded`, its lines joined.
std::string guarded_item(const std::string& map) {
    std::string item;
    bool inside = false;
    for (const std::string& line : lines_of(map)) {
        const bool starts_item = std::regex_search(line, std::regex("^\\d+\\. "));
        if (starts_item) inside = line.find(". `guarded`") != std::string::npos;
        else if (line.empty() || line.starts_with("#")) inside = false;
        if (inside) item += line + " ";
    }
    return item;
}

// A source file's text from `from` to the first `to` after it; empty when either is missing.
std::string code_between(const std::string& file, const std::string& from, const std::string& to) {
    const std::string& code = sources().at(file);
    const std::size_t start = code.find(from);
    const std::size_t end = start == std::string::npos ? start : code.find(to, start);
    return end == std::string::npos ? std::string() : code.substr(start, end - start);
}

// The steps' names in the order the start-up's guarded block sets them.
std::vector<std::string> guarded_steps_in_code() {
    const std::string body = code_between("src/shell/startup.cpp", " guarded(", "\n}\n");
    std::vector<std::string> steps;
    const std::regex step("step = \"([^\"]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), step); it != std::sregex_iterator(); ++it)
        steps.push_back((*it)[1].str());
    return steps;
}

TEST(ArchitectureMap, TheGuardedStepsStandInTheCodesOrder) {
    const std::string item = guarded_item(map_text());
    ASSERT_FALSE(item.empty()) << "the map's path of a start has no step for `guarded`";
    std::vector<std::string> in_map;
    const std::regex italic(R"(\*([^*]+)\*)");
    for (auto it = std::sregex_iterator(item.begin(), item.end(), italic); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1].str();
        std::replace(name.begin(), name.end(), '\n', ' ');
        // A name may be broken across the map's lines.
        name = std::regex_replace(name, std::regex(" +"), " ");
        in_map.push_back(name);
    }
    const std::vector<std::string> in_code = guarded_steps_in_code();
    ASSERT_FALSE(in_code.empty()) << "no steps found in the guarded block of src/shell/startup.cpp";
    EXPECT_EQ(in_map, in_code) << "the map's guarded steps (in italics) are not the code's, in its order";
}

// The lanes as kit::Bridge::Lane declares them, in order.
std::vector<std::string> lane_names() {
    std::istringstream body(code_between("src/kit/bridge.h", "enum class Lane {", "};"));
    std::vector<std::string> names;
    std::string line;
    std::getline(body, line);
    const std::regex member(R"(^\s*([A-Za-z_]\w*),)");
    for (std::smatch m; std::getline(body, line);)
        if (std::regex_search(line, m, member)) names.push_back(m[1].str());
    return names;
}

// What the map says of the lanes: how many there are ("the bridge's five lanes"), and the
// lane of a method it names with one ("`upload_file_bytes` (Transfer lane)").
TEST(ArchitectureMap, WhatItSaysOfTheLanesIsTheLaneList) {
    const std::string map = map_text();
    const std::vector<std::string> lanes = lane_names();
    ASSERT_GE(lanes.size(), 2u) << "no lanes found in kit::Bridge::Lane (src/kit/bridge.h)";

    const std::vector<std::string> numbers = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    const std::regex counted(R"(\b([a-z]+) lanes\b)");
    std::size_t counts = 0;
    for (auto it = std::sregex_iterator(map.begin(), map.end(), counted); it != std::sregex_iterator(); ++it) {
        const auto number = std::find(numbers.begin(), numbers.end(), (*it)[1].str());
        if (number == numbers.end()) continue;
        ++counts;
        EXPECT_EQ(std::size_t(number - numbers.begin()), lanes.size()) << "the map says \"" << it->str() << "\"";
    }
    EXPECT_GT(counts, 0u) << "the map no longer says how many lanes there are";

    core::api::Api api;
    const std::regex in_lane(R"(`([a-z_]+)` \(([A-Z][a-z]+) lane\))");
    std::size_t placed = 0;
    for (auto it = std::sregex_iterator(map.begin(), map.end(), in_lane); it != std::sregex_iterator(); ++it) {
        ++placed;
        const std::string method = (*it)[1].str();
        const auto lane = std::find(lanes.begin(), lanes.end(), (*it)[2].str());
        ASSERT_NE(lane, lanes.end()) << "the map names a lane that is not there: " << it->str();
        EXPECT_EQ(api.lane(method), kit::Bridge::Lane(lane - lanes.begin())) << "the map says " << it->str();
    }
    EXPECT_GT(placed, 0u) << "the map no longer puts a method in its lane";
}

}  // namespace
