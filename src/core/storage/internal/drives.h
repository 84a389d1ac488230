#pragma once
// The drive module's inner pieces: shared by its three files (detection, path gate,
// listings) and reached by its tests. Not for other modules.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "core/storage/drives.h"

namespace core::storage::drives {

namespace detail {
// True for a symbolic link, a reparse point, or an entry that cannot be examined.
bool is_link_like(const std::string& path);
// What `diskutil info <device>` says: true for an external or removable volume.
bool is_external_mac(const std::string& device);
// One FileItem record from an entry's metadata.
base::Json file_item(const std::string& name, const std::string& path, const struct stat& st, bool is_dir);
// The lexical absolute form of a path: joined to the working folder, empty and "."
// components dropped, ".." kept.
std::string written_path(std::string_view path);
}  // namespace detail

}  // namespace core::storage::drives
