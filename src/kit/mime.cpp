/*
 * Keeps one process-wide map from extension (dot included) to MIME type, built on first use from
 * the built-in defaults and then overlaid by the system table, so a system entry replaces a
 * default for the same extension. Every lookup, pin and test reset goes through table() and holds
 * its mutex. guess_type takes the last extension of the final path component and tries it as
 * written, then lowercased. add_type stores its extension exactly as given, and reset_for_tests
 * refills from scratch, which drops those pins.
 */
#include "kit/mime.h"

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace kit::mime {
namespace {

constexpr const char* SYSTEM_TABLE = "/etc/mime.types";

// What a web page needs even on a machine without a system table.
constexpr std::pair<const char*, const char*> DEFAULTS[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".json", "application/json"},
    {".map", "application/json"},  {".txt", "text/plain"},
    {".svg", "image/svg+xml"},     {".png", "image/png"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},          {".otf", "font/otf"},
    {".wasm", "application/wasm"}, {".xml", "text/xml"},
    {".mp4", "video/mp4"},         {".webm", "video/webm"},
};

struct Table {
    std::mutex mutex;
    std::map<std::string, std::string> types;
};

void load_system_table(std::map<std::string, std::string>& types, const std::string& file) {
    auto text = base::files::try_read_all(file);
    // A missing or unreadable file leaves the table with the defaults only.
    if (!text) return;
    for (const std::string& raw : base::split(*text, "\n")) {
        std::string_view line = raw;
        // A "#" anywhere in the line starts a comment, so only the text before it counts.
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string> words;
        std::size_t i = 0;
        // Splits on blanks, tabs and carriage returns, so lines ending in "\r\n" leave no stray
        // character in the last word.
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > start) words.emplace_back(line.substr(start, i - start));
        }
        // The first word is the type and each later word is an extension, stored lowercased with a
        // dot: "text/html html htm" gives ".html" and ".htm". A line with a type and no extensions
        // adds nothing.
        for (std::size_t w = 1; w < words.size(); ++w) types["." + base::ascii_lower(words[w])] = words[0];
    }
}

void fill(Table& table, const std::optional<std::string>& file) {
    table.types.clear();
    for (const auto& [ext, type] : DEFAULTS) table.types[ext] = type;
    if (file) load_system_table(table.types, *file);
}

Table& table() {
    // Never destroyed: page-server threads may still look up types while the process ends.
    static Table* instance = [] {
        auto* t = new Table;
        fill(*t, std::string(SYSTEM_TABLE));
        return t;
    }();
    return *instance;
}

std::string extension_of(std::string_view file_name) {
    auto slash = file_name.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto dot = base.find_last_of('.');
    // A leading dot is no extension: ".bashrc" gives none, while "a.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(base.substr(dot));
}

}  // namespace

std::optional<std::string> guess_type(std::string_view file_name) {
    std::string ext = extension_of(file_name);
    if (ext.empty()) return std::nullopt;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.types.find(ext); it != t.types.end()) return it->second;
    // The exact try finds a pin stored in upper case, such as ".JS"; the lowercased try matches
    // the table's lowercased entries.
    if (auto it = t.types.find(base::ascii_lower(ext)); it != t.types.end()) return it->second;
    return std::nullopt;
}

void add_type(std::string_view extension, std::string_view type) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.types[std::string(extension)] = std::string(type);
}

void reset_for_tests(std::optional<std::string> mime_types_file) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    fill(t, mime_types_file);
}

}  // namespace kit::mime
