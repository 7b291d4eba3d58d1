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

TEST(SignedTime, ASignatureDatedAheadOfTheClockRecordsAnEarlierTime) {
  const std::int64_t now = 1765000000;
  EXPECT_EQ(time_to_record(now - 100, now), static_cast<std::uint64_t>(now - 100)) << "an honest signature: its time";
  EXPECT_EQ(time_to_record(now, now), static_cast<std::uint64_t>(now));
  // Dated ahead, by a second or by the day the clock check tolerates: a time the next release,
  // signed by a right clock, is past.
  for (const std::uint64_t ahead : {std::uint64_t{1}, std::uint64_t{20 * 3600}, std::uint64_t{24 * 3600}}) {
    EXPECT_EQ(time_to_record(now + ahead, now), now - SIGNED_TIME_LAG) << ahead;
  }
  EXPECT_EQ(time_to_record(100, 0), 0u) << "a clock at 1970";
  EXPECT_EQ(time_to_record(100, -5), 0u) << "a clock before 1970";
  EXPECT_EQ(time_to_record(UINT64_MAX, now), now - SIGNED_TIME_LAG);
}

}  // namespace
}  // namespace korvix
