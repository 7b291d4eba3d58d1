#pragma once

#include <string>

#include "system/temporary_file.h"

namespace korvix {

// A complete copy of a build beside the file it is to replace, flushed to stable storage but not
// yet in that file's place. Dropped before it is put in place, it is removed.
struct PreparedCopy {
  TemporaryFile file;
  std::string destination;  // the file that the target resolves to (through any symbolic links)
};

// Writes the copy of `source` that is to replace the file `target` resolves to (through any
// symbolic links): its contents, then its access and modification times to the nanosecond, its
// extended attributes (skipping those the file system or the user cannot set) and last its
// permission bits, with execute permission added for owner, group and others; then flushes it.
// Everything that can fail for want of room, permission or a file system's support fails here,
// before the target is touched, and so does a folder standing at the destination, which no file
// can be renamed over, and a destination that check_movable finds fixed in place (before the copy
// is made). A copy that fails removes its partial file.
PreparedCopy prepare_copy(const std::string& source, const std::string& target);

// Renames the prepared copy over its destination, so that the destination is at every moment
// either the old file or the new one; a running program keeps its old file.
void put_in_place(PreparedCopy& copy);

// Both, one after the other.
void copy_file_replacing(const std::string& source, const std::string& target);

// The path that `path` names once every symbolic link at its last component has been followed;
// the path itself when it is not a link (or does not exist).
std::string resolve_links(const std::string& path);

}  // namespace korvix
