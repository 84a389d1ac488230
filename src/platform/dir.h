#pragma once
// Folder listing with the entry types the kernel hands out alongside the names, the rules
// that read an entry's name and time, and the one walk down a folder tree.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Whether an entry of the folder open at `folder_fd` is a folder, links followed; an entry
// that cannot be examined is not. Costs a stat only where the listing did not already tell.
bool is_dir(int folder_fd, const Entry& entry);

// Whether a name is hidden by the dot convention: it starts with ".".
bool is_hidden(std::string_view name);

// Where a name's last suffix starts: its last ".", unless that dot is the first or the last
// character. "a.tar.gz" -> 5; ".profile" and "notes." have none.
std::optional<std::size_t> suffix_dot(std::string_view name);

// A file time in seconds since the epoch, with its fraction.
double mtime_seconds(const struct stat& st);

// `folder` joined with `name` by "/".
std::string join(const std::string& folder, const std::string& name);

enum class Step { Enter, Pass, Stop };

// A folder as a walk holds it: its path (the top's, joined with each name on the way down)
// and a descriptor open on it, so that a rule examines an entry by its name in the folder,
// never by resolving the whole path again. The descriptor is the walk's: valid during the
// call, never to be closed or kept.
struct Folder {
    const std::string& path;
    int fd;
};

// What a walk does in each folder it lists. Entries whose name starts with "." are never
// seen; a folder is an entry that is_dir() calls one (links followed).
struct WalkRules {
    // Sub-folders and files in code-point order; else in the order the folder lists them.
    bool sorted = true;
    // Asked for every sub-folder of a folder, before any file of that folder is handed over
    // and before any sub-folder is entered: enter it, pass it by, or end the whole walk there.
    std::function<Step(const Folder& folder, const Entry& sub_folder)> enter;
    // Handed every other entry of the folder, once its sub-folders were judged.
    std::function<void(const Folder& folder, const Entry& file)> file;
    // Told the path of a folder the walk had entered and closed while deep below it, when it
    // cannot come back to it: the folder is gone, no longer a folder, reached only through a
    // link, or another folder took its name. Its sub-folders still to walk are passed by.
    std::function<void(const std::string& path)> lost;
    // Called just before the walk opens a folder it had closed again: where tests make the
    // kernel drop closed folders from memory, as reclaim does at any moment.
    std::function<void()> reopening;
};

// At most this many descriptors are held by one walk, however deep the tree.
inline constexpr std::size_t MAX_WALK_DESCRIPTORS = 16;

// Walks the tree below `top` depth first: a folder's files, then each entered sub-folder's
// whole subtree in turn. A sub-folder is opened by its name in the folder that holds it,
// never through a link (a rule that enters a link enters nothing there), so every name is
// looked up once whatever the depth. A folder that cannot be opened or listed is passed by,
// and so is one whose path text would be PATH_MAX bytes or longer, which no call could name.
// Deep trees hold a bounded number of descriptors: a folder left open far above the one being
// walked is closed and opened again from the top, by its names and through no link, when the
// walk comes back to it, and passed by, told to `lost`, unless it is still the same folder:
// the same device and inode, or where the file system makes inode numbers up at each load
// (FAT, exFAT, FUSE), the same device and, where the file system keeps one, the same birth
// time. An explicit stack, not
// recursion: a drive may nest folders deeper than a thread's stack would survive. Once a walk
// with a `file` rule has had to wait for the disk, a thread of its own reads the folder the
// walk lists next, and its entries' metadata, while the rules work on the one before; its
// descriptor is among those counted. What the rules throw ends the walk and reaches the
// caller.
void walk(const std::string& top, const WalkRules& rules);
// The same below a folder the caller opened at `top`; `top_fd` stays the caller's.
void walk_open(const std::string& top, int top_fd, const WalkRules& rules);

}  // namespace platform::dir
