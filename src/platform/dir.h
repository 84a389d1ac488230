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
// The same for a folder already open; `folder_fd` stays open.
std::optional<std::vector<Entry>> list_open(int folder_fd);

// Whether an entry is a folder, links followed; an entry that cannot be examined is not.
// Costs a stat only where the listing did not already tell.
bool is_dir(const std::string& folder, const Entry& entry);

// Sorts names in code-point order, as they are shown to the page. For UTF-8 that is byte
// order, but a byte that is no UTF-8 stands for one of U+DC80..U+DCFF there, which lies
// below U+E000 although the byte itself sorts above every lead byte.
void sort_by_code_point(std::vector<std::string>& names);

// `folder` joined with `name` by "/".
std::string join(const std::string& folder, const std::string& name);

}  // namespace platform::dir
