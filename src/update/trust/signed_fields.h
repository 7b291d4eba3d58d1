#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/remote_meta.h"

namespace korvix {

// The kinds of value a signed field holds: whole numbers of seconds since 1970 and of bytes (at
// most 20 digits), percentages (whole numbers from 0 to 100), and text and digests as written (a
// digest is compared ignoring case).
enum class SignedKind { seconds, bytes, percent, text, digest };

// One row of the table of signed fields, src/update/trust/signed_fields.tsv.
struct SignedField {
  std::string_view name;
  SignedKind kind;
  std::string_view meaning;
};

}  // namespace korvix

// What a publisher vouches for in a signature's trusted comment, beyond the manifest's bytes:
// fields "name:value" separated by blanks (tabs or spaces), the form of minisign's own default
// comment ("timestamp:1734390000\tfile:linux-version.txt\thashed"). Fields of other names, and
// words without a ":", are ignored. Generated from the table: SIGNED_FIELDS, its rows; the record
// SignedFields, with one std::optional member per row, named after it (std::uint64_t for seconds,
// bytes and percentages, std::string for text and digests); and for_each_signed_field(fields,
// visit).
#include "update/trust/signed_field_table.h"

namespace korvix {

// A signing time in the future by more than this (seconds) is refused: a clock that is a little
// off is tolerated, a manifest dated to outlive its own expiry checks is not.
inline constexpr std::uint64_t CLOCK_TOLERANCE = 24 * 60 * 60;

// The fields of a trusted comment. A known field given twice or with a value that is not what it
// should be for its kind (a whole number of at most 20 digits for seconds and bytes, from 0 to 100
// for a percentage) is a failure; except the updater's own (updater_*): then the announcement
// keeps no digest and no size.
SignedFields parse_signed_fields(std::string_view trusted_comment);

// Checks a verified manifest against its signed fields, the newest signing time this client has
// recorded as accepted (`newest_accepted`, nothing when none; for a signature that was dated ahead
// of the clock, an earlier time: signed_time.h) and the clock (`now`, seconds since 1970):
// the version and digest agree, the manifest has not expired, its signing time is not more than
// CLOCK_TOLERANCE ahead of the clock, not before the newest accepted one, and present whenever a
// timed signature has been accepted; a rollout's ramp has both its start and its duration. Every
// refusal is a failure that names the times or the fields involved.
void check_signed_fields(const SignedFields& fields, const RemoteMeta& manifest,
                         std::optional<std::uint64_t> newest_accepted, std::int64_t now);

// The updater build that `fields` announce, when they name an updater version.
std::optional<AnnouncedUpdater> announced_updater(const SignedFields& fields);

// A signature names at most this many patches; a `patches` field with more is not used.
inline constexpr std::size_t MAX_SIGNED_PATCHES = 16;

// The patches that `fields` name: none without a `patches` field, and none when it is not a list of
// at most MAX_SIGNED_PATCHES items "F:N" (F 64 hexadecimal digits, N a whole number above 0 of at
// most 20 digits) naming no earlier build twice. A field that cannot be read costs the client the
// patch, never the build: it takes another way.
std::vector<SignedPatch> signed_patches(const SignedFields& fields);

// A time as "2026-12-17 00:37:06 UTC".
std::string utc_text(std::uint64_t seconds);

}  // namespace korvix
