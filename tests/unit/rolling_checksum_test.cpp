#include "update/delta/rolling_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvix {
namespace {

TEST(RollingChecksum, RollingEqualsADirectComputationAtEveryOffset) {
  std::mt19937 random(42);
  std::vector<std::uint8_t> data(20000);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  for (const std::size_t n : {std::size_t{1}, std::size_t{256}, std::size_t{2048}}) {
    RollingChecksum rolling = RollingChecksum::of(data.data(), n);
    for (std::size_t offset = 1; offset + n <= data.size(); ++offset) {
      rolling.roll(data[offset - 1], data[offset + n - 1], n);
      const RollingChecksum direct = RollingChecksum::of(data.data() + offset, n);
      ASSERT_EQ(rolling.value(), direct.value()) << "block " << n << " at offset " << offset;
    }
  }
}

TEST(RollingChecksum, MatchesWhatZsyncmakeStores) {
  // The first block of 2048 bytes of the value 0x01..: a = 2048, b = 2048 * 2049 / 2 (mod 2^16).
  const std::vector<std::uint8_t> ones(2048, 1);
  const RollingChecksum sum = RollingChecksum::of(ones.data(), ones.size());
  EXPECT_EQ(sum.a, 2048);
  EXPECT_EQ(sum.b, static_cast<std::uint16_t>(2048u * 2049u / 2u));
  EXPECT_EQ(sum.value(), (2048u << 16) | static_cast<std::uint16_t>(2048u * 2049u / 2u));
}

}  // namespace
}  // namespace korvix
