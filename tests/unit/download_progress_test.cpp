#include <gtest/gtest.h>

#include "update/transfer/download_progress.h"

namespace korvix {
namespace {

TEST(DownloadProgress, FormatsReceivedTotalAndRate) {
  EXPECT_EQ(format_progress(13107200, 67108864, 0.5), "Downloading: 12.5 MiB of 64.0 MiB (19%), 25.0 MiB/s");
  EXPECT_EQ(format_progress(1048576, std::nullopt, 2.0), "Downloading: 1.0 MiB, 0.5 MiB/s");
  EXPECT_EQ(format_progress(0, 0, 0.0), "Downloading: 0.0 MiB");
  // Resumed: the bytes kept from before count in what is shown, not in the rate.
  EXPECT_EQ(format_progress(33554432, 67108864, 2.0, 31457280), "Downloading: 32.0 MiB of 64.0 MiB (50%), 1.0 MiB/s");
}

}  // namespace
}  // namespace korvix
