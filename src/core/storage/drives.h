#pragma once
// External drives: which are mounted now, the gate that every path from the page passes,
// and the listings the page browses a drive with.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "platform/dir.h"

namespace core::storage::drives {

// A byte count as the page shows it: one decimal, a blank and B, KB, MB, GB, TB or PB.
std::string fmt_size(double size);

// The external drives mounted now, as DriveInfo records in mount-table order. Throws
// only when the partition list cannot be read.
base::Json get_drives();

// The mount point of every drive of one get_drives() call, in order: the allowed roots.
std::vector<std::string> external_roots();

// The real path of `path` when it exists, lies on one of `roots` and has no link-like
// component below that root (and, with `regular_file`, names a regular file); else
// nothing. Throws TypeError for a value that is not text and ValueError for text holding
// a NUL character.
std::optional<std::string> safe_external_path(const base::Json& path, const std::vector<std::string>& roots,
                                              bool regular_file = false);
// The same gate for a path already known to be text (a name read from a folder).
std::optional<std::string> safe_external_path_text(std::string_view path, const std::vector<std::string>& roots,
                                                   bool regular_file = false);

// The gate with the regular-file requirement, handing back the metadata of the admitted
// file as well (links followed), for walks that would otherwise examine it once more.
struct ExternalFile {
    std::string path;
    struct stat st;
};
std::optional<ExternalFile> safe_external_file(std::string_view path, const std::vector<std::string>& roots);

// The gate for a walk down a folder tree (platform::dir::walk_open). The top passes the
// whole gate once and is opened without passing a link; below it each entry is judged by its
// name in the folder the walk holds open, examined once, links not followed, with the verdict
// and the real path that the whole gate would give the entry's path: no link, nothing whose
// path text the system would refuse as too long, and on request a regular file. Where a root
// lies below the top, the whole gate judges every entry instead, as such a root may admit
// what the outer one refuses; the walk still never passes a link.
class TreeGate {
public:
    // Nothing when `top` is not its own real path admitted by the gate, or cannot be opened:
    // then nothing below it could be admitted either.
    static std::optional<TreeGate> open(const std::string& top, const std::vector<std::string>& roots);

    // The top, open for the walk.
    int fd() const { return fd_.get(); }
    // Whether the walk may enter a sub-folder of `folder`.
    bool admits_folder(const platform::dir::Folder& folder, const platform::dir::Entry& sub) const;
    // A regular file of `folder` as the gate admits it, with its metadata; else nothing.
    std::optional<ExternalFile> admits_file(const platform::dir::Folder& folder,
                                            const platform::dir::Entry& file) const;

private:
    TreeGate(base::UniqueFd fd, const std::vector<std::string>& roots, bool whole_gate)
        : fd_(std::move(fd)), roots_(&roots), whole_gate_(whole_gate) {}
    base::UniqueFd fd_;
    const std::vector<std::string>* roots_;
    bool whole_gate_;
};

// The entries directly in a folder, folders first, as FileItem records.
base::Json list_files(const base::Json& path, const std::vector<std::string>& roots);
// Every regular file below a folder, at any depth, as FileItem records.
base::Json list_all_files(const base::Json& path, const std::vector<std::string>& roots);
// The same list handed to `take` item by item as the walk finds them, never held whole:
// in order, the items of list_all_files's answer.
void list_all_files_each(const base::Json& path, const std::vector<std::string>& roots,
                         const std::function<void(const base::Json& item)>& take);
// Whether the folder's names can be read at all.
bool is_drive_readable(const base::Json& path, const std::vector<std::string>& roots);
// Whether the drive holds TeslaCam/RecentClips: {"ok": ..., "reason": ...}.
base::Json check_tesla_structure(const base::Json& path, const std::vector<std::string>& roots);

}  // namespace core::storage::drives
