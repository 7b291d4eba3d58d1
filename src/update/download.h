#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "layout/failure.h"

namespace korvix {

// A build that arrives longer than its signed size. Staging takes it, like a digest mismatch, as a
// possible sign of a manifest older than the build (a cache that still hands out the manifest
// before) and asks the server once before it reports the failure.
struct BuildLongerThanSigned : Failure {
  explicit BuildLongerThanSigned(std::uint64_t signed_size)
      : Failure(FailureKind::size, "the server sends more than the build's signed size of " + std::to_string(signed_size) + " bytes") {}
};

// Fetches `url` as a stream and writes its body to `dest`, created or truncated, and closes it.
// The body is read in pieces of at most 8192 bytes, gathered into larger writes in order; writing
// to disk is started as the body arrives, and the caller flushes the file before it relies on it.
// Safe in that it never takes a failure for the end of the body: a failing status is raised
// before `dest` is touched, and a body cut short, a stall or a write that fails is raised too.
// Trusting the file is the caller's part: it checks the digest, then renames the file into place.
// With `max_bytes` (the build's signed size), a body announced or arriving longer than that is a
// failure, raised as soon as the first byte too many is in, so a hostile server cannot fill the
// disk; it also bounds the run's deadline for a body that announces no length.
void safe_download(const std::string& url, const std::string& dest,
                   std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace korvix
