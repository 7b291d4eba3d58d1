#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

// A staged rollout, as the publisher signed it: the share of installs offered a release rises
// linearly over the ramp, from 0 at its start to all installs at its end, and never passes the
// cap. Each install takes the release once the share passes its own draw for that build (see
// rollout_seed.h), so a higher share takes every install that a lower one took.
struct Ramp {
  std::uint64_t start = 0;     // seconds since 1970 (UTC)
  std::uint64_t duration = 0;  // seconds; 0 offers the release to all installs at once
};

struct Rollout {
  std::optional<Ramp> ramp;          // none: the cap alone decides
  std::uint64_t max_percent = 100;   // 0 halts the rollout
};

// The moment a rollout is judged at: the later of the clock here (`clock`, seconds since 1970)
// and the manifest's signing time, so that a clock running behind never holds an install back
// further than the signature proves.
std::uint64_t rollout_moment(std::int64_t clock, std::optional<std::uint64_t> signed_at);

// The share offered at `moment`, in tenths of a percent, rounded down (0 to 1000).
std::uint64_t offered_tenths(const Rollout& rollout, std::uint64_t moment);

// Whether the release is offered to every install at `moment`: no draw is needed then.
bool offered_to_all(const Rollout& rollout, std::uint64_t moment);

// Whether an install whose draw is `draw` (u = draw / 2^64, in [0, 1)) takes the release at
// `moment`: u below the share. Exact, in whole numbers.
bool takes_release(std::uint64_t draw, const Rollout& rollout, std::uint64_t moment);

// The first second at which the ramp offers the release to an install of draw `draw`, when the
// cap lets it reach that far; nothing without a ramp or when the cap stays below the draw.
std::optional<std::uint64_t> turn_moment(std::uint64_t draw, const Rollout& rollout);

// Why a run does not stage a build yet, and the one line it ends with in place of the download
// line, beginning "New version available: {version}.".
struct RolloutWait {
  enum class Why {
    later,          // this install's turn comes later (the line gives the share now, and for a ramp about when)
    halted,         // the publisher halted the rollout
    seed_unusable,  // this install's seed cannot be used: it takes the release once offered to every install
  };
  Why why;
  std::string line;
};

// Whether the run stages the announced build (`version`, digest `sha256`) now. Nothing when it
// does: no rollout, the release offered to every install, or this install's turn has come.
// Reads the clock and, only when a draw is needed, the seed (creating it the first time).
std::optional<RolloutWait> rollout_wait(std::string_view version, std::string_view sha256,
                                        const std::optional<Rollout>& rollout, std::optional<std::uint64_t> signed_at);

}  // namespace korvix
