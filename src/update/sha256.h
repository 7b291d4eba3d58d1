#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// The SHA-256 digest of the file's bytes as 64 lower-case hexadecimal digits, read in blocks of
// 8192 bytes.
std::string sha256sum(const std::string& path);

// The digest `md` (named `name` in failures, "SHA-1" say) of the file's bytes, read the same way.
std::vector<std::uint8_t> file_digest(const std::string& path, const EVP_MD* md, std::string_view name);

}  // namespace korvix
