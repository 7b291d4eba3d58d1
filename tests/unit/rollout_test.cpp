#include "update/policy/rollout.h"

#include <gtest/gtest.h>

#include <random>

#include "layout/failure.h"
#include "update/policy/rollout_seed.h"

namespace korvix {
namespace {

constexpr std::uint64_t HALF = std::uint64_t{1} << 63;  // u = 0.5

Rollout capped(std::uint64_t percent) { return Rollout{std::nullopt, percent}; }
Rollout ramped(std::uint64_t start, std::uint64_t duration, std::uint64_t percent = 100) {
  return Rollout{Ramp{start, duration}, percent};
}

TEST(Rollout, TheCapAloneComparesTheDrawExactly) {
  // 30 % of 2^64 is 5534023222112865484.8.
  EXPECT_TRUE(takes_release(5534023222112865484u, capped(30), 0));
  EXPECT_FALSE(takes_release(5534023222112865485u, capped(30), 0));
  EXPECT_TRUE(takes_release(UINT64_MAX, capped(100), 0));
  EXPECT_FALSE(takes_release(0, capped(0), 0)) << "a halt takes nobody";
  EXPECT_TRUE(takes_release(0, capped(1), 0));
  EXPECT_EQ(offered_tenths(capped(30), 0), 300u);
  EXPECT_FALSE(offered_to_all(capped(99), 0));
  EXPECT_TRUE(offered_to_all(capped(100), 0));
}

TEST(Rollout, TheRampRisesLinearlyUpToTheCap) {
  const Rollout ramp = ramped(1000, 100);
  EXPECT_FALSE(takes_release(0, ramp, 1000)) << "nobody at the start";
  EXPECT_FALSE(takes_release(0, ramp, 10)) << "nor before it";
  EXPECT_TRUE(takes_release(0, ramp, 1001));
  EXPECT_TRUE(takes_release(HALF - 1, ramp, 1050));
  EXPECT_FALSE(takes_release(HALF, ramp, 1050));
  EXPECT_TRUE(takes_release(HALF, ramp, 1051));
  EXPECT_EQ(turn_moment(HALF, ramp), 1051u) << "the first second that takes it";
  EXPECT_TRUE(takes_release(UINT64_MAX, ramp, 1100));
  EXPECT_TRUE(offered_to_all(ramp, 1100));
  EXPECT_FALSE(offered_to_all(ramp, 1099));
  EXPECT_EQ(offered_tenths(ramp, 1000), 0u);
  EXPECT_EQ(offered_tenths(ramped(0, 800), 100), 125u);
  EXPECT_EQ(offered_tenths(ramped(0, 800, 10), 100), 100u) << "held at the cap";
  EXPECT_EQ(offered_tenths(ramped(0, 800, 10), 5000), 100u);
  EXPECT_FALSE(turn_moment(HALF, ramped(1000, 100, 50))) << "the cap keeps u = 0.5 out";
  EXPECT_EQ(turn_moment(HALF - 1, ramped(1000, 100, 50)), 1050u);
  EXPECT_FALSE(turn_moment(0, capped(50))) << "no ramp, no moment";
  EXPECT_TRUE(takes_release(UINT64_MAX, ramped(1000, 0), 1000)) << "a ramp of no length offers it at once";
  EXPECT_FALSE(takes_release(0, ramped(UINT64_MAX, UINT64_MAX), UINT64_MAX - 1)) << "a start far ahead";
}

TEST(Rollout, AHigherShareTakesEveryInstallALowerShareTook) {
  std::mt19937_64 random(7);
  const Rollout ramp = ramped(5000, 86400, 60);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t draw = random();
    const std::uint64_t earlier = 5000 + random() % 90000;
    const std::uint64_t later = earlier + random() % 90000;
    if (takes_release(draw, ramp, earlier)) {
      EXPECT_TRUE(takes_release(draw, ramp, later)) << draw;
      EXPECT_TRUE(takes_release(draw, ramped(5000, 86400, 100), earlier)) << draw;
    }
    if (takes_release(draw, capped(30), 0)) {
      EXPECT_TRUE(takes_release(draw, capped(60), 0)) << draw;
    }
  }
}

TEST(Rollout, TheMomentIsTheLaterOfTheClockAndTheSigningTime) {
  EXPECT_EQ(rollout_moment(2000, 1000u), 2000u);
  EXPECT_EQ(rollout_moment(500, 1000u), 1000u) << "a clock behind the signature";
  EXPECT_EQ(rollout_moment(500, std::nullopt), 500u);
  EXPECT_EQ(rollout_moment(-5, std::nullopt), 0u);
}

TEST(RolloutSeed, ParsesOnlyThirtyTwoHexDigitsAndALineFeed) {
  const RolloutSeed seed = parse_rollout_seed("000102030405060708090a0b0c0d0E0F\n");
  for (std::size_t i = 0; i < seed.size(); ++i) EXPECT_EQ(seed[i], i);
  const char* malformed[] = {"", "\n", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f\n\n",
                             "000102030405060708090a0b0c0d0e0\n", "000102030405060708090a0b0c0d0e0g\n",
                             " 00102030405060708090a0b0c0d0e0f\n", "000102030405060708090a0b0c0d0e0f\r"};
  for (const char* text : malformed) {
    EXPECT_THROW(parse_rollout_seed(text), Failure) << text;
  }
}

TEST(RolloutSeed, TheDrawIsKeyedHmacSha256OfTheDigest) {
  RolloutSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const std::string digest(64, 'a');
  // Python: int.from_bytes(hmac.new(bytes(range(16)), b"korvix rollout draw\n" + b"ab" * 32,
  //                                 hashlib.sha256).digest()[:8], "big")
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(rollout_draw(seed, ab), 17666594157398881056u);
  EXPECT_EQ(rollout_draw(seed, ab), rollout_draw(seed, ab)) << "stable";
  EXPECT_NE(rollout_draw(seed, ab), rollout_draw(seed, digest)) << "another build, another draw";
  RolloutSeed other = seed;
  other[15] ^= 1;
  EXPECT_NE(rollout_draw(seed, ab), rollout_draw(other, ab)) << "another install, another draw";
}

}  // namespace
}  // namespace korvix
