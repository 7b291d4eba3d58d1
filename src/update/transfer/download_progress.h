#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvix {

// "Downloading: 12.5 MiB of 64.0 MiB (19%), 25.0 MiB/s", or without the total when the server
// did not announce one. The rate counts the bytes past `already` (those kept from before a
// resumed download), which `received` includes.
std::string format_progress(std::uint64_t received, std::optional<std::uint64_t> total, double seconds,
                            std::uint64_t already = 0);

// The transient progress line of a download, shown only when standard output is a terminal and
// erased when the download ends, so the log's own lines are all that remains.
class DownloadProgress {
 public:
  // `already`: bytes at hand before this download started (a resumed one), counted in what is
  // shown but not in the rate.
  explicit DownloadProgress(std::optional<std::uint64_t> total, std::uint64_t already = 0);
  ~DownloadProgress();
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  void advance(std::size_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint64_t> total_;
  std::uint64_t already_ = 0;
  std::uint64_t received_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_{};
};

}  // namespace korvix
