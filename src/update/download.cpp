#include "update/download.h"

#include "layout/failure.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_progress.h"
#include "update/net/https_client.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

void safe_download(const std::string& url, const std::string& dest, std::optional<std::uint64_t> max_bytes) {
  HttpsResponse response = https_get(url, Streaming::yes);
  const auto announced = response.announced_length();
  if (max_bytes && announced && *announced > *max_bytes) throw BuildLongerThanSigned(*max_bytes);
  // A body without a Content-Length may take what the signed size allows, or the deadline's
  // ceiling when none is known.
  if (!response.wire_length()) allow_transfer(max_bytes);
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
