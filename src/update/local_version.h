#pragma once

#include <string>
#include <string_view>

namespace korvix {

// The version recorded in LOCAL_VER_FILE: the whole file as strict UTF-8, line ends made line
// feeds, trimmed. A missing file reads as "0.0.0"; every other failure is raised.
std::string read_local_version();

// Records `version`, trimmed and followed by a line feed, in LOCAL_VER_FILE (truncated in place).
void write_local_version(std::string_view version);

// The version text as the file's contents give it (the part of `read_local_version` after the
// file has been read).
std::string parse_local_version(std::string_view contents);

}  // namespace korvix
