/*
 * Turns a signature's trusted comment into SignedFields and checks those fields against a verified
 * manifest, the recorded signing time and the clock. parse_signed_fields splits the comment into
 * blank-separated words and matches each name against the generated table through
 * for_each_signed_field. The read_field overload for the member's type then converts and stores
 * the value, once only. signed_patches and announced_updater read their own fields from the
 * result. check_signed_fields throws the first refusal it meets, in order: version, digest,
 * rollout, expiry, clock, replay.
 */
#include "update/trust/signed_fields.h"

#include <time.h>

#include <array>
#include <limits>

#include "system/ascii.h"
#include "layout/failure.h"

namespace korvix {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Accepts one to twenty decimal digits and nothing else, with no sign or blank. Before each step
// it checks that number * 10 + digit fits: 18446744073709551615 passes, while 18446744073709551616
// fails at its last digit.
std::uint64_t whole_number(std::string_view name, std::string_view value) {
  const auto malformed = [&] {
    return Failure(FailureKind::signature, "the signature's trusted comment has a malformed " + std::string(name) + " field: '" +
                   std::string(value) + "'");
  };
  if (value.empty() || value.size() > 20) throw malformed();
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') throw malformed();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw malformed();
    number = number * 10 + digit;
  }
  return number;
}

std::uint64_t percentage(std::string_view name, std::string_view value) {
  const std::uint64_t number = whole_number(name, value);
  if (number > 100) {
    throw Failure(FailureKind::signature, "the signature's trusted comment has a malformed " + std::string(name) +
                                              " field: '" + std::string(value) + "' (a percentage from 0 to 100)");
  }
  return number;
}

template <typename T>
void set_once(std::optional<T>& field, std::string_view name, T value) {
  // A second occurrence of a known field throws even when both values are equal.
  if (field) throw Failure(FailureKind::signature, "the signature's trusted comment has more than one " + std::string(name) + " field");
  field = std::move(value);
}

// A field's value by its kind, through the member the kind gives it: seconds, bytes and
// percentages are whole numbers, text and digests are kept as written.
void read_field(std::optional<std::uint64_t>& field, const SignedField& row, std::string_view value) {
  // Percent rows go through percentage, which adds the 0 to 100 range; seconds and bytes get the
  // plain whole-number check.
  set_once(field, row.name, row.kind == SignedKind::percent ? percentage(row.name, value) : whole_number(row.name, value));
}

void read_field(std::optional<std::string>& field, const SignedField& row, std::string_view value) {
  set_once(field, row.name, std::string(value));
}

}  // namespace

std::string utc_text(std::uint64_t seconds) {
  struct tm parts {};
  const auto as_time = static_cast<time_t>(seconds);
  std::array<char, 64> text{};
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max()) ||
      gmtime_r(&as_time, &parts) == nullptr || strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    return std::to_string(seconds) + " s after 1970";
  }
  return text.data();
}

SignedFields parse_signed_fields(std::string_view comment) {
  SignedFields fields;
  // The updater's own fields never cost the application its update: given twice or malformed,
  // they announce a build without its digest and size, which is not followed.
  bool updater_fields_unusable = false;
  std::size_t pos = 0;
  while (pos < comment.size()) {
    if (blank(comment[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < comment.size() && !blank(comment[end])) ++end;
    const std::string_view word = comment.substr(pos, end - pos);
    pos = end;
    // The name ends at the first ':', so a value may hold more colons; an unknown name matches no
    // row and the word is dropped.
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = word.substr(0, colon);
    const std::string_view value = word.substr(colon + 1);
    for_each_signed_field(fields, [&](const SignedField& row, auto& field) {
      if (row.name != name) return;
      // Fields outside updater_* let their Failure abort the parse; for updater_* fields a failure
      // is only noted, and the remaining words are still read.
      if (!row.name.starts_with("updater_")) return read_field(field, row, value);
      try {
        read_field(field, row, value);
      } catch (const Failure&) {
        updater_fields_unusable = true;
      }
    });
  }
  if (updater_fields_unusable) {
    // Only the digest and size are dropped; updater_version stays, so announced_updater still
    // reports a version, with neither of them.
    fields.updater_sha256.reset();
    fields.updater_size.reset();
  }
  return fields;
}

std::vector<SignedPatch> signed_patches(const SignedFields& fields) {
  if (!fields.patches) return {};
  std::vector<SignedPatch> patches;
  std::string_view rest = *fields.patches;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // A trailing comma leaves an empty rest after a comma and discards the whole list, as any bad
    // item below does; an empty field yields no patches.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (comma != std::string_view::npos && rest.empty()) return {};
    const std::size_t colon = item.find(':');
    // The 64 hexadecimal digits must end exactly at the first ':'; the cap is checked before a
    // seventeenth item would be added.
    if (colon != 64 || patches.size() == MAX_SIGNED_PATCHES) return {};
    const std::string from = ascii_lower(item.substr(0, colon));
    if (from.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    std::uint64_t size = 0;
    try {
      size = whole_number("patches", item.substr(colon + 1));
    } catch (const Failure&) {
      return {};  // the field as a whole is not used
    }
    // A size of zero, or a second item from the same build (compared after lower-casing), also
    // discards every item.
    if (size == 0) return {};
    for (const SignedPatch& patch : patches) {
      if (patch.from == from) return {};
    }
    patches.push_back({from, size});
  }
  return patches;
}

std::optional<AnnouncedUpdater> announced_updater(const SignedFields& fields) {
  if (!fields.updater_version) return std::nullopt;
  return AnnouncedUpdater{*fields.updater_version,
                          fields.updater_sha256 ? std::optional(ascii_lower(*fields.updater_sha256)) : std::nullopt,
                          fields.updater_size};
}

void check_signed_fields(const SignedFields& fields, const RemoteMeta& manifest,
                         std::optional<std::uint64_t> newest_accepted, std::int64_t now) {
  if (fields.version && *fields.version != manifest.version) {
    throw Failure(FailureKind::signature, "the signed version " + *fields.version + " differs from the manifest's " + manifest.version);
  }
  if (fields.sha256 && ascii_lower(*fields.sha256) != manifest.sha256) {
    throw Failure(FailureKind::signature, "the signed digest " + *fields.sha256 + " differs from the manifest's " + manifest.sha256);
  }
  // A ramp needs both ends: a start alone or a duration alone says nothing about the share.
  if (fields.rollout_start.has_value() != fields.rollout_duration.has_value()) {
    throw Failure(FailureKind::signature,
                  std::string("the signature's trusted comment has ") +
                      (fields.rollout_start ? "rollout_start without rollout_duration" : "rollout_duration without rollout_start"));
  }
  // A clock before 1970 counts as 0, so expiry and signing times are compared against the epoch.
  const std::uint64_t clock = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  // At clock == expires the manifest already counts as expired.
  if (fields.expires && clock >= *fields.expires) {
    throw Failure(FailureKind::expired, "the manifest expired at " + utc_text(*fields.expires) + " (the clock here says " + utc_text(clock) +
                  "): the server serves a stale manifest, or this clock is wrong");
  }
  // With the clock at 1000, a timestamp of 87400 (exactly a day ahead) passes and 87401 is
  // refused; the first test keeps the subtraction from wrapping.
  if (fields.timestamp && *fields.timestamp > clock && *fields.timestamp - clock > CLOCK_TOLERANCE) {
    throw Failure(FailureKind::clock, "the manifest is signed at " + utc_text(*fields.timestamp) +
                  ", more than a day after the clock here (" + utc_text(clock) + ")");
  }
  // Without a recorded time there is nothing to check a replay against; a timestamp equal to the
  // recorded one is accepted.
  if (!newest_accepted) return;
  if (!fields.timestamp) {
    throw Failure(FailureKind::replay, "the manifest's signature has no signing time, but one signed at " + utc_text(*newest_accepted) +
                  " was accepted before");
  }
  if (*fields.timestamp < *newest_accepted) {
    throw Failure(FailureKind::replay, "the manifest is signed at " + utc_text(*fields.timestamp) + ", before the one accepted before (" +
                  utc_text(*newest_accepted) + "): an older manifest served again");
  }
}

}  // namespace korvix
