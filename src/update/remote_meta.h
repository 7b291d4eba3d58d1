#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvix {

// The update manifest: the version the server publishes and the SHA-256 digest of its build.
struct RemoteMeta {
  std::string version;
  std::string sha256;  // lower case
};

// The manifest is a few dozen bytes; a body past this size is refused rather than read into
// memory, so that a broken or hostile server cannot exhaust it.
inline constexpr std::size_t MAX_MANIFEST_SIZE = 1024 * 1024;

// A minisign signature file is a few hundred bytes; its trusted comment at most 1 KiB.
inline constexpr std::size_t MAX_SIGNATURE_SIZE = 4096;

// Parses "version|sha256" with white space around the whole and around each field ignored.
RemoteMeta parse_remote_meta(std::string_view text);

// Whether a cache between the updater and the server may answer (the manifest is then at most as
// old as the cache's time for it), or every request goes past the caches to the server.
enum class Caches { may_answer, bypassed };

// Fetches BASE_URL/linux-version.txt and parses it. With PUBLIC_KEYS built in, the manifest is
// believed only once BASE_URL/linux-version.txt.minisig verifies over its bytes as delivered; a
// pair that does not verify is fetched once more past the caches before the failure is raised.
RemoteMeta get_remote_meta(Caches caches = Caches::may_answer);

}  // namespace korvix
