#include "update/self/refused_build.h"

#include <gtest/gtest.h>

#include "layout/updater_layout.h"
#include "temp_dir.h"

namespace korvix {
namespace {

const std::string DIGEST(64, 'a');

class RefusedBuildTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    set_layout(layout_for(dir_, dir_));
  }
};

TEST_F(RefusedBuildTest, WrittenAndReadBack) {
  EXPECT_EQ(read_refused_build(), std::nullopt);
  write_refused_build(RefusedBuild{DIGEST, Refusal::unqualified, 1765000000, "its qualifying run ended\nwith status 1"});
  EXPECT_EQ(read(path("updater-refused.txt")), DIGEST + " unqualified 1765000000 its qualifying run ended with status 1\n");
  const std::optional<RefusedBuild> record = read_refused_build();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, DIGEST);
  EXPECT_EQ(record->refusal, Refusal::unqualified);
  EXPECT_EQ(record->at, 1765000000u);
  EXPECT_EQ(record->reason, "its qualifying run ended with status 1");
  EXPECT_EQ(entries(), std::vector<std::string>{"updater-refused.txt"});
}

TEST_F(RefusedBuildTest, WhatIsNotARecordCountsAsNone) {
  for (const char* contents : {"", "x refused 1 why", "x refused 1 why\nmore\n", "x banned 1 why\n", "x refused 1e3 why\n",
                               "x refused\n", " refused 1 why\n"}) {
    EXPECT_EQ(parse_refused_build(contents), std::nullopt) << contents;
  }
  EXPECT_TRUE(parse_refused_build("x refused 1\n"));
}

TEST_F(RefusedBuildTest, WhatIsLeftAlone) {
  const std::uint64_t at = 1765000000;
  const RefusedBuild refused{DIGEST, Refusal::refused, at, "why"};
  const RefusedBuild unqualified{DIGEST, Refusal::unqualified, at, "why"};
  EXPECT_FALSE(left_alone(std::nullopt, DIGEST, at));
  EXPECT_TRUE(left_alone(refused, DIGEST, at + 1000 * RETRY_UNQUALIFIED_SECONDS));
  EXPECT_TRUE(left_alone(refused, std::string(64, 'A'), at));  // digests in any case
  EXPECT_FALSE(left_alone(refused, std::string(64, 'b'), at));  // another build: tried afresh
  EXPECT_TRUE(left_alone(unqualified, DIGEST, at));
  EXPECT_TRUE(left_alone(unqualified, DIGEST, at + RETRY_UNQUALIFIED_SECONDS - 1));
  EXPECT_FALSE(left_alone(unqualified, DIGEST, at + RETRY_UNQUALIFIED_SECONDS));
  EXPECT_FALSE(left_alone(unqualified, DIGEST, at - 1));  // a clock set back holds nothing back
  // What was served, not the build, failed (or the replacement did): a day, as for a qualification.
  const RefusedBuild failed{DIGEST, Refusal::failed, at, "why"};
  EXPECT_TRUE(left_alone(failed, DIGEST, at + RETRY_UNQUALIFIED_SECONDS - 1));
  EXPECT_FALSE(left_alone(failed, DIGEST, at + RETRY_UNQUALIFIED_SECONDS));
}

TEST_F(RefusedBuildTest, EveryRefusalIsReadBackAsWritten) {
  for (const Refusal refusal : {Refusal::refused, Refusal::unqualified, Refusal::failed}) {
    write_refused_build(RefusedBuild{DIGEST, refusal, 7, "why"});
    const std::optional<RefusedBuild> record = read_refused_build();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->refusal, refusal);
  }
  EXPECT_EQ(read(path("updater-refused.txt")), DIGEST + " failed 7 why\n");
}

}  // namespace
}  // namespace korvix
