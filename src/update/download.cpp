#include "update/download.h"

#include "layout/failure.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_progress.h"
#include "update/net/https_client.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

void check_announced_size(std::optional<std::uint64_t> announced, std::optional<std::uint64_t> signed_size) {
  if (!announced || !signed_size) return;
  if (*announced > *signed_size) throw BuildLongerThanSigned(*signed_size);
  if (*announced < *signed_size) throw BuildShorterThanSigned(*announced, *signed_size);
}

std::optional<std::uint64_t> whole_build_allowance(std::optional<std::uint64_t> wire_length,
                                                   std::optional<std::uint64_t> signed_size) {
  return signed_size ? signed_size : wire_length;
}

void safe_download(const std::string& url, const std::string& dest, std::optional<std::uint64_t> max_bytes) {
  HttpsResponse response = https_get(url, Streaming::yes);
  const auto announced = response.announced_length();
  check_announced_size(announced, max_bytes);
  allow_transfer(whole_build_allowance(response.wire_length(), max_bytes));
  DownloadFile file(dest, 0);
  DownloadProgress progress(announced);
  std::uint64_t received = 0;
  while (const auto block = response.read_block(READ_BLOCK_SIZE)) {
    received += block->size();
    if (max_bytes && received > *max_bytes) throw BuildLongerThanSigned(*max_bytes);
    file.append(*block);
    progress.advance(block->size());
  }
  file.close();
}

}  // namespace korvix
