#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/policy/rollout.h"

namespace korvix {

// A build of the updater itself that a signed manifest announces (the trusted comment's
// updater_version, updater_sha256 and updater_size). The digest and the length may be missing
// from the comment; an updater that is not given both does not take the build.
struct AnnouncedUpdater {
  std::string version;
  std::optional<std::string> sha256;  // lower case
  std::optional<std::uint64_t> size;
};

// A patch from an earlier build to the announced one, as the signature's `patches` field names it:
// BASE_URL/patches/<from>-<the build's sha256>.kxpatch, of `size` bytes.
struct SignedPatch {
  std::string from;  // the earlier build's SHA-256, lower case
  std::uint64_t size = 0;
};

// The update manifest: the version the server publishes and the SHA-256 digest of its build.
struct RemoteMeta {
  std::string version;
  std::string sha256;  // lower case
  // The build's length in bytes, as signed: only with a public key built in and a `size` field
  // in the signature's trusted comment. Downloads stop past it.
  std::optional<std::uint64_t> size;
  // The updater build announced beside it: only with a public key built in.
  std::optional<AnnouncedUpdater> updater = std::nullopt;
  // The signing time and the staged rollout the signature's trusted comment carries (with a
  // public key built in): without a rollout, every install takes the build at once.
  std::optional<std::uint64_t> signed_at = std::nullopt;
  std::optional<Rollout> rollout = std::nullopt;
  // The cheaper ways to the build that the signature names (with a public key built in): the
  // length of the build compressed (BASE_URL/Korvix.lin.xz), and the patches from earlier builds.
  std::optional<std::uint64_t> xz_size = std::nullopt;
  std::vector<SignedPatch> patches = {};
};

// The manifest is a few dozen bytes; a body past this size is refused rather than read into
// memory, so that a broken or hostile server cannot exhaust it.
inline constexpr std::size_t MAX_MANIFEST_SIZE = 1024 * 1024;

// A minisign signature file is a few hundred bytes; this cap also bounds its trusted comment.
inline constexpr std::size_t MAX_SIGNATURE_SIZE = 4096;

// Parses "version|sha256" with white space around the whole and around each field ignored.
RemoteMeta parse_remote_meta(std::string_view text);

// Whether a cache between the updater and the server may answer (the manifest is then at most as
// old as the cache's time for it), or every request goes past the caches to the server.
enum class Caches { may_answer, bypassed };

// Fetches BASE_URL/linux-version.txt and parses it. With PUBLIC_KEYS built in, the manifest is
// believed only once BASE_URL/linux-version.txt.minisig verifies over its bytes as delivered; it
// is then parsed from those very bytes as UTF-8 (whatever charset the response declares), its
// signed fields are checked against it, the clock and the newest signing time accepted before
// (SIGNED_TIME_FILE), and a newer time is recorded there (the signing time, or an earlier one for a
// signature dated ahead of this clock: signed_time.h) before the manifest is returned.
// A pair that does not verify is fetched once more past the caches before the failure is raised.
RemoteMeta get_remote_meta(Caches caches = Caches::may_answer);

}  // namespace korvix
