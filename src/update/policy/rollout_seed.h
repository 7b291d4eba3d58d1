#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvix {

// The install's secret for staged rollouts: 128 random bits, made once and kept in the local
// folder. It never leaves this machine and is never written to the console; what a server can
// learn of it is only whether this install downloads a build while it is rolled out.
inline constexpr std::string_view ROLLOUT_SEED_FILE_NAME = "rollout-seed";

using RolloutSeed = std::array<std::uint8_t, 16>;

// LOCAL_DIR/rollout-seed.
std::string rollout_seed_path();

// The seed in the file's contents: 32 hexadecimal digits and one line feed, nothing else.
RolloutSeed parse_rollout_seed(std::string_view contents);

// The install's seed. When the file does not exist, 128 bits from getrandom are written whole
// beside it (mode 0600), flushed, and linked into place, which never replaces a file; the file's
// seed is returned. A file that cannot be read, does not hold a seed, or is a folder is a failure,
// and is left as it stands: a fresh seed in its place would redraw this install.
RolloutSeed install_rollout_seed();

// The install's draw for the build of digest `sha256` (lower-case hexadecimal): the first 64 bits
// of HMAC-SHA256 keyed by the seed, so that u = draw / 2^64 is uniform in [0, 1), the same on
// every run for one build, and independent across builds.
std::uint64_t rollout_draw(const RolloutSeed& seed, std::string_view sha256);

}  // namespace korvix
