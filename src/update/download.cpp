/*
 * Streams a whole build to disk while holding it to its signed size. safe_download checks the
 * announced length against the signed size, or against the free space when no size is signed, and
 * sets the deadline's allowance, all before the first byte is written. It then counts bytes as
 * they arrive, so a body that overruns fails at the block that crosses the limit.
 */
#include "update/download.h"

#include "layout/failure.h"
#include "layout/paths.h"
#include "system/file_system.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_progress.h"
#include "update/net/https_client.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

void check_announced_size(std::optional<std::uint64_t> announced, std::optional<std::uint64_t> signed_size) {
  // Without both numbers there is nothing to compare; with 900 signed, 1000 announced is longer
  // and 800 shorter.
  if (!announced || !signed_size) return;
  if (*announced > *signed_size) throw BuildLongerThanSigned(*signed_size);
  if (*announced < *signed_size) throw BuildShorterThanSigned(*announced, *signed_size);
}

void check_room_for_announced(std::optional<std::uint64_t> announced, std::optional<std::uint64_t> signed_size,
                              const std::string& dest) {
  // A signed size makes this a no-op: staging compares that size with the free space itself.
  if (!announced || signed_size) return;
  const std::string folder = parent_path(dest);
  const std::uint64_t free = free_space(folder);
  if (*announced > free) {
    throw Failure(FailureKind::disk, folder + " has " + std::to_string(free) + " bytes free, too few for the " +
                                         std::to_string(*announced) + " bytes the server announces");
  }
}

std::optional<std::uint64_t> whole_build_allowance(std::optional<std::uint64_t> wire_length,
                                                   std::optional<std::uint64_t> signed_size) {
  // The signed size wins: 5 MB signed and 6 MB on the wire allow 5 MB.
  return signed_size ? signed_size : wire_length;
}

void safe_download(const std::string& url, const std::string& dest, std::optional<std::uint64_t> max_bytes) {
  HttpsResponse response = https_get(url, Streaming::yes);
  const auto announced = response.announced_length();
  check_announced_size(announced, max_bytes);
  check_room_for_announced(announced, max_bytes, dest);
  allow_transfer(whole_build_allowance(response.wire_length(), max_bytes));
  DownloadFile file(dest, 0);
  DownloadProgress progress(announced);
  std::uint64_t received = 0;
  while (const auto block = response.read_block(READ_BLOCK_SIZE)) {
    received += block->size();
    // Checked before the append, so the block that crosses the limit is never written.
    if (max_bytes && received > *max_bytes) throw BuildLongerThanSigned(*max_bytes);
    file.append(*block);
    progress.advance(block->size());
  }
  file.close();
}

}  // namespace korvix
