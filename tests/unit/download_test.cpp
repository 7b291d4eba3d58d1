/*
 * Tests the two size checks for a build download. check_announced_size compares the server's
 * announced length with the signed size, passes when either is missing, and raises
 * BuildLongerThanSigned or BuildShorterThanSigned on a mismatch. whole_build_allowance gives the
 * byte count the deadline is set for, preferring the signed size, then the announced length, then
 * none.
 */
#include "update/download.h"

#include <gtest/gtest.h>

namespace korvix {
namespace {

TEST(Download, AnAnnouncedLengthMustBeTheSignedSize) {
  EXPECT_NO_THROW(check_announced_size(1000, 1000));
  EXPECT_NO_THROW(check_announced_size(std::nullopt, 1000));  // no length, or one in a content coding
  EXPECT_NO_THROW(check_announced_size(1000000000000, std::nullopt));  // nothing signed to compare with
  try {
    // A length larger than signed, however large, is refused by its own exception type and
    // message.
    check_announced_size(1000000000000, 1000);
    FAIL();
  } catch (const BuildLongerThanSigned& failure) {
    EXPECT_STREQ(failure.what(), "the server sends more than the build's signed size of 1000 bytes");
  }
  try {
    // One byte short is refused by the other type, whose message names both sizes.
    check_announced_size(999, 1000);
    FAIL();
  } catch (const BuildShorterThanSigned& failure) {
    EXPECT_STREQ(failure.what(), "the server announces 999 bytes, fewer than the build's signed size of 1000 bytes");
  }
}

TEST(Download, TheDeadlineIsGivenTheSignedSizeRatherThanTheAnnouncedLength) {
  // The signed 1000 wins over an announced terabyte, so a server claiming huge sizes gains no
  // extra time.
  EXPECT_EQ(whole_build_allowance(1000000000000, 1000), 1000u);
  EXPECT_EQ(whole_build_allowance(std::nullopt, 1000), 1000u);
  EXPECT_EQ(whole_build_allowance(5000, std::nullopt), 5000u);
  EXPECT_EQ(whole_build_allowance(std::nullopt, std::nullopt), std::nullopt);  // the ceiling
}

}  // namespace
}  // namespace korvix
