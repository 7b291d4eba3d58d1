#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

// The record of the last updater build that this updater did not take (REFUSED_UPDATER_FILE), so
// that a failing run, repeated every few hours, does not download the same build again: one line,
// "{sha256} {refused|unqualified|failed} {seconds since 1970} {reason}". A build of another
// digest is tried afresh, whatever the record says.

// Why a build was not taken: the signed bytes were refused (machine, embedded version, not an
// updater build, the keys it trusts), which no later try changes; it did not qualify, which the
// network may have caused; or what was served was not the signed bytes (a digest that differs,
// a download longer than signed: a server's or a cache's fault), or it could not replace this
// executable, which a later try may mend.
enum class Refusal { refused, unqualified, failed };

struct RefusedBuild {
  std::string sha256;  // lower case
  Refusal refusal = Refusal::refused;
  std::uint64_t at = 0;  // when, seconds since 1970
  std::string reason;    // the refusal's line, after its fixed beginning
};

// A build that did not qualify, or failed, is tried again no sooner than this many seconds later.
inline constexpr std::uint64_t RETRY_UNQUALIFIED_SECONDS = 24 * 60 * 60;

// The record, or nothing when there is none. A record that cannot be read or parsed counts as
// none: the cost is one more try of the build, never a build taken that should not be.
std::optional<RefusedBuild> read_refused_build();

// The record in `contents`, or nothing when it is not one.
std::optional<RefusedBuild> parse_refused_build(std::string_view contents);

// Writes the record whole beside the file and renames it over it. Failures are raised.
void write_refused_build(const RefusedBuild& build);

// Whether the build of digest `sha256` is left alone at `now` (seconds since 1970) by what
// `record` says: refused for its bytes, or unqualified or failed less than a day before. A record from
// the future (a clock set back) holds back nothing.
bool left_alone(const std::optional<RefusedBuild>& record, std::string_view sha256, std::uint64_t now);

}  // namespace korvix
