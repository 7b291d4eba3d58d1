#include "update/trust/signed_time.h"

#include <gtest/gtest.h>

#include "layout/failure.h"

namespace korvix {
namespace {

TEST(SignedTime, OnlyDigitsAndOneLineFeed) {
  EXPECT_EQ(parse_signed_time("1765000000\n"), 1765000000u);
  EXPECT_EQ(parse_signed_time("0\n"), 0u);
  for (const char* bad : {"", "\n", "1765000000", "1765000000\n\n", " 1765000000\n", "17650x0000\n",
                          "18446744073709551616\n", "1765000000\r\n"}) {
    EXPECT_THROW(parse_signed_time(bad), Failure) << bad;
  }
}

}  // namespace
}  // namespace korvix
