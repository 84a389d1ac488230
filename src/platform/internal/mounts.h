#pragma once
// The mount-table parsing steps, reached by tests with tables of their own.
#include "platform/mounts.h"

namespace platform::mounts {

namespace detail {
// A mount-table field with its octal escapes (\040 for a blank, \011, \012, \134) decoded.
std::string decode_mount_field(std::string_view field);
// The file-system types backed by a block device, from the text of /proc/filesystems.
std::vector<std::string> physical_fstypes(std::string_view proc_filesystems);
// The partitions of a mount-table text whose type is one of `physical`.
std::vector<Partition> parse_mount_table(std::string_view table, const std::vector<std::string>& physical);
}  // namespace detail

}  // namespace platform::mounts
