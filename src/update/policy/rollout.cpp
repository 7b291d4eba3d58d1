/*
 * Decides whether this install takes a staged release now, and words the line it waits with. The
 * moment is the later of the local clock and the signing time. The share offered is the lower of
 * the cap and elapsed / duration. An install takes the release when its draw, read as u = draw /
 * 2^64, lies below that share, compared in 128-bit integers so nothing is rounded. turn_moment
 * turns the same test around to find when the ramp reaches a draw. rollout_wait runs these in turn
 * and reads the seed only when the release is not yet offered to all.
 */
#include "update/policy/rollout.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "layout/failure.h"
#include "update/policy/rollout_seed.h"

namespace korvix {

namespace {

// 128-bit whole numbers, so that u = draw / 2^64 is compared with a share exactly.
__extension__ typedef unsigned __int128 Wide;

// 2^64 fits only in the 128-bit type; multiplying by it turns u < p into draw < p * 2^64 with no
// division.
constexpr Wide TWO_TO_64 = Wide{1} << 64;

// Before the ramp starts, elapsed is 0, so the ramp offers nothing.
std::uint64_t elapsed(const Ramp& ramp, std::uint64_t moment) { return moment > ramp.start ? moment - ramp.start : 0; }

// A duration of 0 is done at every moment, so the division in offered_tenths never runs with a
// zero divisor.
bool ramp_done(const Ramp& ramp, std::uint64_t moment) { return elapsed(ramp, moment) >= ramp.duration; }

// A share in tenths of a percent as text: "30", "12.5".
std::string percent_text(std::uint64_t tenths) {
  // 125 tenths gives "12" then ".5", so "12.5 %"; 300 gives "30 %".
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " %";
}

// A moment to the minute, rounded up (the turn comes within that minute): "2026-12-17 00:38 UTC".
std::string minute_text(std::uint64_t seconds) {
  // 2399 s rounds up to 2400 and 2400 stays. Near the top of the range the sum wraps, which minute
  // < seconds detects below; that case and any formatting failure fall back to the raw seconds.
  const std::uint64_t minute = (seconds + 59) / 60 * 60;
  struct tm parts {};
  const auto as_time = static_cast<time_t>(minute);
  std::array<char, 64> text{};
  if (minute < seconds || gmtime_r(&as_time, &parts) == nullptr ||
      strftime(text.data(), text.size(), "%Y-%m-%d %H:%M UTC", &parts) == 0) {
    return std::to_string(seconds) + " s after 1970";
  }
  return text.data();
}

}  // namespace

std::uint64_t rollout_moment(std::int64_t clock, std::optional<std::uint64_t> signed_at) {
  // A clock before 1970 counts as 0.
  const std::uint64_t here = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  return signed_at ? std::max(here, *signed_at) : here;
}

std::uint64_t offered_tenths(const Rollout& rollout, std::uint64_t moment) {
  // A cap above 100 counts as 100; max_percent 30 gives 300 tenths.
  const std::uint64_t cap = std::min<std::uint64_t>(rollout.max_percent, 100) * 10;
  if (!rollout.ramp || ramp_done(*rollout.ramp, moment)) return cap;
  // 3600 s into an 86400 s ramp gives 3600000 / 86400 = 41 tenths (4.1 %), rounded down; the
  // 128-bit product keeps elapsed * 1000 from overflowing.
  const auto ramped = static_cast<std::uint64_t>(Wide{elapsed(*rollout.ramp, moment)} * 1000 / rollout.ramp->duration);
  return std::min(cap, ramped);
}

bool offered_to_all(const Rollout& rollout, std::uint64_t moment) {
  return rollout.max_percent >= 100 && (!rollout.ramp || ramp_done(*rollout.ramp, moment));
}

bool takes_release(std::uint64_t draw, const Rollout& rollout, std::uint64_t moment) {
  // u < cap / 100, and u < elapsed / duration while the ramp lasts.
  if (Wide{draw} * 100 >= Wide{std::min<std::uint64_t>(rollout.max_percent, 100)} * TWO_TO_64) return false;
  if (!rollout.ramp || ramp_done(*rollout.ramp, moment)) return true;
  return Wide{draw} * rollout.ramp->duration < Wide{elapsed(*rollout.ramp, moment)} * TWO_TO_64;
}

std::optional<std::uint64_t> turn_moment(std::uint64_t draw, const Rollout& rollout) {
  if (!rollout.ramp || Wide{draw} * 100 >= Wide{std::min<std::uint64_t>(rollout.max_percent, 100)} * TWO_TO_64) {
    return std::nullopt;
  }
  // The least whole `elapsed` with draw * duration < elapsed * 2^64.
  const auto first = static_cast<std::uint64_t>(Wide{draw} * rollout.ramp->duration / TWO_TO_64) + 1;
  // Draw 2^63 on a 1000 s ramp: 2^63 * 1000 / 2^64 = 500, so first is 501; at 500 the two sides
  // are equal, which the strict test refuses.
  const std::uint64_t at = rollout.ramp->start + first;
  // If start + first wraps past the largest u64, nothing is returned instead of an early moment.
  return at < rollout.ramp->start ? std::nullopt : std::optional(at);
}

std::optional<RolloutWait> rollout_wait(std::string_view version, std::string_view sha256,
                                        const std::optional<Rollout>& rollout, std::optional<std::uint64_t> signed_at) {
  using Why = RolloutWait::Why;
  if (!rollout) return std::nullopt;
  const std::string news = "New version available: " + std::string(version) + ".";
  // A halted rollout is reported before the clock or the seed is read.
  if (rollout->max_percent == 0) {
    return RolloutWait{Why::halted, news + " Its rollout is halted: no more installs take it for now."};
  }
  const std::uint64_t moment = rollout_moment(static_cast<std::int64_t>(std::time(nullptr)), signed_at);
  // Offered to all, no install needs its draw: the seed is neither read nor made.
  if (offered_to_all(*rollout, moment)) return std::nullopt;
  std::uint64_t draw = 0;
  // A seed that cannot be read or made is not fatal: this install waits until the release is
  // offered to every install.
  try {
    draw = rollout_draw(install_rollout_seed(), sha256);
  } catch (const Failure& failure) {
    return RolloutWait{Why::seed_unusable,
                       news + " This machine takes it only once the rollout reaches every install: " + failure.what()};
  }
  if (takes_release(draw, *rollout, moment)) return std::nullopt;
  const std::string now = news + " This machine's turn in the rollout comes later: " +
                          percent_text(offered_tenths(*rollout, moment)) + " of installs take it now";
  if (const std::optional<std::uint64_t> turn = turn_moment(draw, *rollout)) {
    return RolloutWait{Why::later, now + ", this machine from about " + minute_text(*turn) + "."};
  }
  // Here the cap stops below this draw; while the ramp still climbs under the cap, the line names
  // the share it will rise to.
  if (rollout->ramp && !ramp_done(*rollout->ramp, moment) && offered_tenths(*rollout, moment) < rollout->max_percent * 10) {
    return RolloutWait{Why::later, now + ", rising to " + percent_text(rollout->max_percent * 10) +
                                       ", the most the publisher allows for the time being."};
  }
  // With no ramp, or a ramp already at the cap, the share now is the most on offer.
  return RolloutWait{Why::later, now + ", the most the publisher allows for the time being."};
}

}  // namespace korvix
