#pragma once

#include <string>
#include <string_view>

namespace korvix {

// Normalises a path: repeated "/" collapse to one, "." components are dropped and no path ends
// with "/" (the root stays "/"). ".." is kept as it stands, since the folders may be links.
std::string normalise_path(std::string_view path);

// Joins two parts with "/" (only where the left part does not already end with one) and
// normalises the result.
std::string join_path(std::string_view left, std::string_view right);

// The folder part of a path: everything before its last component ("/" for "/x", "." for "x").
std::string parent_path(std::string_view path);

}  // namespace korvix
