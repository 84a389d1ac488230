#pragma once
// Folder listing with the entry types the kernel hands out alongside the names.
#include <optional>
#include <string>
#include <vector>

namespace platform::dir {

enum class Type { Dir, Link, Other, Unknown };

struct Entry {
    std::string name;
    Type type;  // from the listing itself; Unknown where the file system does not say
};

// Every entry of the folder but "." and "..", in the order the file system lists them.
// Nothing when the folder cannot be opened or read to the end.
std::optional<std::vector<Entry>> list(const std::string& folder);

// `folder` joined with `name` by "/".
std::string join(const std::string& folder, const std::string& name);

}  // namespace platform::dir
