/*
 * Reads, parses and atomically writes the recorded signing time, and chooses which time to record
 * for a signature that may be dated ahead of the clock.
 */
#include "update/trust/signed_time.h"

#include "layout/failure.h"
#include "system/file_system.h"
#include "system/temporary_file.h"
#include "layout/updater_layout.h"

namespace korvix {

std::uint64_t parse_signed_time(std::string_view contents) {
  const auto malformed = [] { return Failure("it does not hold a signing time (decimal seconds and a line feed)"); };
  // Between 2 and 21 bytes means one to twenty digits plus the final line feed, so "0\n" is the
  // shortest accepted contents.
  if (contents.size() < 2 || contents.size() > 21 || !contents.ends_with('\n')) throw malformed();
  contents.remove_suffix(1);
  std::uint64_t seconds = 0;
  for (const char c : contents) {
    if (c < '0' || c > '9') throw malformed();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) throw malformed();
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::uint64_t time_to_record(std::uint64_t signed_at, std::int64_t now) {
  const std::uint64_t clock = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  if (signed_at <= clock) return signed_at;
  // With now at 10000, a signature dated 12000 records 6400; with now at 1000 the subtraction
  // would go below zero, so 0 is recorded.
  return clock > SIGNED_TIME_LAG ? clock - SIGNED_TIME_LAG : 0;
}

std::optional<std::uint64_t> read_signed_time() {
  const std::string& path = layout().SIGNED_TIME_FILE;
  const auto contents = read_file_if_exists(path);
  if (!contents) return std::nullopt;
  try {
    return parse_signed_time(*contents);
  } catch (const Failure& failure) {
    throw Failure(FailureKind::system, path + " is malformed: " + failure.what());
  }
}

void write_signed_time(std::uint64_t seconds) {
  const std::string& path = layout().SIGNED_TIME_FILE;
  try {
    TemporaryFile file = TemporaryFile::beside(path);
    write_all(file.fd(), std::to_string(seconds) + "\n", file.path());
    file.flush_and_rename(path);
  } catch (const Failure& failure) {
    // The caught failure's kind is kept and only its text gets the path prefixed.
    throw Failure(failure.kind, "cannot record the signing time in " + path + ": " + failure.what());
  }
}

}  // namespace korvix
