/*
 * Formats a download's progress line and redraws it through show_status at most every 200 ms. The
 * destructor clears the line with clear_status.
 */
#include "update/transfer/download_progress.h"

#include <cstdio>

#include "layout/log.h"

namespace korvix {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

}  // namespace

std::string format_progress(std::uint64_t received, std::optional<std::uint64_t> total, double seconds,
                            std::uint64_t already) {
  std::string text = "Downloading: " + mebibytes(static_cast<double>(received));
  if (total && *total > 0) {
    text += " of " + mebibytes(static_cast<double>(*total));
    // Example: 20 MiB received of an 80 MiB total gives 2000/80 = 25%. A total of 0 skips this
    // branch, which avoids a division by zero.
    text += " (" + std::to_string(received * 100 / *total) + "%)";
  }
  // The rate uses only this run's bytes, received minus already, divided by the seconds since
  // construction.
  if (seconds > 0) text += ", " + mebibytes(static_cast<double>(received - already) / seconds) + "/s";
  return text;
}

DownloadProgress::DownloadProgress(std::optional<std::uint64_t> total, std::uint64_t already)
    : total_(total), already_(already), received_(already) {}

DownloadProgress::~DownloadProgress() { clear_status(); }

void DownloadProgress::advance(std::size_t bytes) {
  // Off a terminal, received_ is not counted either.
  if (!output_is_terminal()) return;
  received_ += bytes;
  const Clock::time_point now = Clock::now();
  if (now - drawn_ < REDRAW_INTERVAL) return;
  drawn_ = now;
  show_status(format_progress(received_, total_, std::chrono::duration<double>(now - started_).count(), already_));
}

}  // namespace korvix
