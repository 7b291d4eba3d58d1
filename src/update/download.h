#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "layout/failure.h"

namespace korvix {

// A build that the server announces or sends with another length than its signed size. Staging
// takes it, like a digest mismatch, as a possible sign of a manifest older than the build (a cache
// that still hands out the manifest before) and asks the server once before it reports the failure.
struct BuildNotOfSignedSize : Failure {
  explicit BuildNotOfSignedSize(const std::string& description) : Failure(FailureKind::size, description) {}
};

// Longer: refused as soon as it is announced, or at the first byte too many.
struct BuildLongerThanSigned : BuildNotOfSignedSize {
  explicit BuildLongerThanSigned(std::uint64_t signed_size)
      : BuildNotOfSignedSize("the server sends more than the build's signed size of " + std::to_string(signed_size) +
                             " bytes") {}
};

// Announced shorter: such a body could never have the signed digest.
struct BuildShorterThanSigned : BuildNotOfSignedSize {
  BuildShorterThanSigned(std::uint64_t announced, std::uint64_t signed_size)
      : BuildNotOfSignedSize("the server announces " + std::to_string(announced) + " bytes, fewer than the build's signed size of " +
                             std::to_string(signed_size) + " bytes") {}
};

// Fails unless a whole build announced as `announced` bytes (nothing: no length, or one in a
// content coding) can be the build of `signed_size` bytes (nothing: no size was signed).
void check_announced_size(std::optional<std::uint64_t> announced, std::optional<std::uint64_t> signed_size);

// Without a signed size (which the staging compares with the free space before it asks), fails
// when a whole build announced as `announced` bytes cannot fit into the free space of the folder
// of `dest`: a disk is never filled by a body that could not have been kept whole.
void check_room_for_announced(std::optional<std::uint64_t> announced, std::optional<std::uint64_t> signed_size,
                              const std::string& dest);

// What a whole build's body may take of the run's deadline, given to it once the announced length
// has passed check_announced_size: its signed size, else the length announced on the wire, else
// (nothing) the deadline's ceiling.
std::optional<std::uint64_t> whole_build_allowance(std::optional<std::uint64_t> wire_length,
                                                   std::optional<std::uint64_t> signed_size);

// Fetches `url` as a stream and writes its body to `dest`, created or truncated, and closes it.
// The body is read in pieces of at most 8192 bytes, gathered into larger writes in order; writing
// to disk is started as the body arrives, and the caller flushes the file before it relies on it.
// Safe in that it never takes a failure for the end of the body: a failing status is raised
// before `dest` is touched, and a body cut short, a stall or a write that fails is raised too.
// Trusting the file is the caller's part: it checks the digest, then renames the file into place.
// With `max_bytes` (the build's signed size), a body announced with another length, or arriving
// longer, is a failure, raised before the body is read or as soon as the first byte too many is in,
// so a hostile server can neither fill the disk nor hold the run; the signed size, not the announced
// length, is then what the body may take of the run's deadline. Without it, an announced length
// larger than the free space fails before `dest` is touched.
void safe_download(const std::string& url, const std::string& dest,
                   std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace korvix
