#pragma once

#include <cstdint>
#include <string>

#include "update/remote_meta.h"

namespace korvix {

// The URL of the compressed build with digest `sha256` (DOWNLOAD_URL.xz, named by the digest for
// the caches as the build is: cache_keys.h).
std::string compressed_build_url(const std::string& sha256);

// Fetches the compressed build (one .xz stream of exactly `remote.xz_size` bytes) and writes it
// decompressed into `dest` (created or replaced) as it arrives: never more than the signed size,
// and exactly that much. A body announced or arriving with another length, data that do not
// decode, or bytes after the stream are failures. Returns the bytes fetched. Only the digest check
// that follows makes the result trusted. Needs both remote.size and remote.xz_size.
std::uint64_t download_compressed(const RemoteMeta& remote, const std::string& dest);

}  // namespace korvix
