#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/remote_meta.h"

namespace korvix {

// What a publisher vouches for in a signature's trusted comment, beyond the manifest's bytes:
// fields "name:value" separated by blanks (tabs or spaces), the form of minisign's own default
// comment ("timestamp:1734390000\tfile:linux-version.txt\thashed"). Fields of other names, and
// words without a ":", are ignored. The table of fields is signed_fields.tsv.
struct SignedFields {
  std::optional<std::uint64_t> timestamp;  // signing time, seconds since 1970 (UTC)
  std::optional<std::uint64_t> expires;    // the manifest is not to be believed from then on
  std::optional<std::uint64_t> size;       // the build's length in bytes
  std::optional<std::string> version;      // must equal the manifest's version
  std::optional<std::string> sha256;       // must equal the manifest's digest (any case)
  // The updater build published beside the application's: its version, digest and length.
  std::optional<std::string> updater_version = std::nullopt;
  std::optional<std::string> updater_sha256 = std::nullopt;
  std::optional<std::uint64_t> updater_size = std::nullopt;
};

// A signing time in the future by more than this (seconds) is refused: a clock that is a little
// off is tolerated, a manifest dated to outlive its own expiry checks is not.
inline constexpr std::uint64_t CLOCK_TOLERANCE = 24 * 60 * 60;

// The fields of a trusted comment. A known field given twice or with a value that is not what it
// should be (a whole number of at most 20 digits for the times and the size) is a failure.
SignedFields parse_signed_fields(std::string_view trusted_comment);

// Checks a verified manifest against its signed fields, the newest signing time this client has
// accepted (`newest_accepted`, nothing when none) and the clock (`now`, seconds since 1970):
// the version and digest agree, the manifest has not expired, its signing time is not more than
// CLOCK_TOLERANCE ahead of the clock, not before the newest accepted one, and present whenever a
// timed signature has been accepted. Every refusal is a failure that names the times involved.
void check_signed_fields(const SignedFields& fields, const RemoteMeta& manifest,
                         std::optional<std::uint64_t> newest_accepted, std::int64_t now);

// The updater build that `fields` announce, when they name an updater version.
std::optional<AnnouncedUpdater> announced_updater(const SignedFields& fields);

// A time as "2026-12-17 00:37:06 UTC".
std::string utc_text(std::uint64_t seconds);

}  // namespace korvix
