#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvix {

// The newest signing time this client has accepted, kept in SIGNED_TIME_FILE as decimal seconds
// and a line feed. Only an updater with a public key built in reads or writes it.

// The recorded time, or nothing when the file does not exist (no timed signature accepted yet).
// A file that cannot be read, or does not hold such a time, is a failure: it is never taken for
// "nothing accepted", which would open the door to an older manifest.
std::optional<std::uint64_t> read_signed_time();

// The time in `contents`: digits and one final line feed, nothing else.
std::uint64_t parse_signed_time(std::string_view contents);

// Records `seconds`, written whole beside the file, flushed and renamed over it, so that a crash
// or power cut leaves the old time or the new one, never part of one.
void write_signed_time(std::uint64_t seconds);

}  // namespace korvix
