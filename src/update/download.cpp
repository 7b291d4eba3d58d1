#include "update/download.h"

#include <fcntl.h>

#include <vector>

#include "layout/failure.h"
#include "layout/file_system.h"
#include "update/download_progress.h"
#include "update/https_client.h"
#include "update/run_deadline.h"

namespace korvix {

namespace {

constexpr std::size_t READ_BLOCK_SIZE = 8192;
// Pieces are gathered into writes of this size, so a large build costs few system calls.
constexpr std::size_t WRITE_BUFFER_SIZE = 128 * 1024;
// Every so many bytes the kernel is asked to start writing them to disk, so that the flush
// before the build is moved into place does not wait for the whole file.
constexpr long long WRITEBACK_STEP = 8 * 1024 * 1024;

}  // namespace

void safe_download(const std::string& url, const std::string& dest, std::optional<std::uint64_t> max_bytes) {
  HttpsResponse response = https_get(url, Streaming::yes);
  const auto announced = response.announced_length();
  if (max_bytes && announced && *announced > *max_bytes) throw BuildLongerThanSigned(*max_bytes);
  // A body without a Content-Length may take what the signed size allows, or the deadline's
  // ceiling when none is known.
  if (!response.wire_length()) allow_transfer(max_bytes);
  Fd file = open_file(dest, O_WRONLY | O_CREAT | O_TRUNC, "cannot open for writing");
  DownloadProgress progress(announced);
  std::vector<char> pending;
  pending.reserve(WRITE_BUFFER_SIZE);
  long long written = 0;
  long long written_back = 0;
  std::uint64_t received = 0;
  const auto flush = [&] {
    write_all(file.get(), std::string_view(pending.data(), pending.size()), dest);
    written += static_cast<long long>(pending.size());
    pending.clear();
    if (written - written_back >= WRITEBACK_STEP) {
      start_writeback(file.get(), written_back, written - written_back);
      written_back = written;
    }
  };
  while (const auto block = response.read_block(READ_BLOCK_SIZE)) {
    received += block->size();
    if (max_bytes && received > *max_bytes) throw BuildLongerThanSigned(*max_bytes);
    if (pending.size() + block->size() > WRITE_BUFFER_SIZE) flush();
    pending.insert(pending.end(), block->begin(), block->end());
    progress.advance(block->size());
  }
  flush();
  start_writeback(file.get(), written_back, 0);
  close_file(file, dest);
}

}  // namespace korvix
