#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvix {

// The newest signing time this client has accepted, kept in SIGNED_TIME_FILE as decimal seconds
// and a line feed. A manifest signed before it is refused as an older one served again. Only an
// updater with a public key built in reads or writes it.
//
// What is recorded for a signature dated ahead of this client's clock is not its date: that date
// comes from a clock that is wrong (the publisher's or this one), and recording it would refuse
// every release signed by a right clock until this clock reaches it. All this client knows of such
// a signature is that it was made before now; and a release signed after it may already be on its
// way (signed, copied, still behind a cache that keeps the older manifest), so signed before now
// too. So what is recorded is now minus SIGNED_TIME_LAG, a time that every later release signed by
// a right clock is past. A replay of a signature made before that time is still refused; one made
// after it is accepted until a later signature moves the record on, which the next signature dated
// at or before this clock does (or the same one once this clock has passed its date).

// The recorded time, or nothing when the file does not exist (no timed signature accepted yet).
// A file that cannot be read, or does not hold such a time, is a failure: it is never taken for
// "nothing accepted", which would open the door to an older manifest.
std::optional<std::uint64_t> read_signed_time();

// The time in `contents`: digits and one final line feed, nothing else.
std::uint64_t parse_signed_time(std::string_view contents);

// How long a release may take, from its signing to a client that still read the one before:
// the publication itself and a cache's copy of the earlier manifest (a minute behind the guide's
// nginx and a CDN configured as docs/caching.md says), with much room to spare.
inline constexpr std::uint64_t SIGNED_TIME_LAG = 60 * 60;

// The time to record for a verified signature dated `signed_at`, with this clock at `now`
// (seconds since 1970): `signed_at` when it is not ahead of the clock, now - SIGNED_TIME_LAG when
// it is. Never after `signed_at`.
std::uint64_t time_to_record(std::uint64_t signed_at, std::int64_t now);

// Records `seconds`, written whole beside the file, flushed and renamed over it, so that a crash
// or power cut leaves the old time or the new one, never part of one.
void write_signed_time(std::uint64_t seconds);

}  // namespace korvix
