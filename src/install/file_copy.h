#pragma once

#include <string>

namespace korvix {

// Replaces the file that `target` resolves to (through any symbolic links) with a copy of
// `source`: its contents, then its access and modification times to the nanosecond, its extended
// attributes (skipping those the file system or the user cannot set) and last its permission
// bits, with execute permission added for owner, group and others. The copy is written complete
// beside the target, flushed to stable storage and renamed over it, so the target is at every
// moment either the old file or the new one; a running program keeps its old file. A copy that
// fails removes its partial file.
void copy_file_replacing(const std::string& source, const std::string& target);

// The path that `path` names once every symbolic link at its last component has been followed;
// the path itself when it is not a link (or does not exist).
std::string resolve_links(const std::string& path);

}  // namespace korvix
