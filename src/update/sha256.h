#pragma once

#include <string>

namespace korvix {

// The SHA-256 digest of the file's bytes as 64 lower-case hexadecimal digits, read in blocks of
// 8192 bytes.
std::string sha256sum(const std::string& path);

}  // namespace korvix
