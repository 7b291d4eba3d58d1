#include "update/patch/compressed_download.h"

#include <vector>

#include "layout/failure.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "update/net/cache_keys.h"
#include "update/net/https_client.h"
#include "update/patch/xz_reader.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_progress.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

// The pieces in which the build is decoded and written.
constexpr std::size_t OUTPUT_PIECE = 64 * 1024;
// Decoded bytes a second a slow machine still manages (xz decodes executables at 75 MB/s here).
constexpr double DECODE_FLOOR_RATE = 4.0 * 1024 * 1024;

}  // namespace

std::string compressed_build_url(const std::string& sha256) { return url_naming_digest(layout().DOWNLOAD_URL + ".xz", sha256); }

std::uint64_t download_compressed(const RemoteMeta& remote, const std::string& dest) {
  const std::uint64_t xz_size = remote.xz_size.value();
  const std::uint64_t size = remote.size.value();
  // The whole build is written beside any bytes kept of it, which the run's room check counted as
  // the build's: without room for it this way gives its turn to the next (the kept bytes resumed)
  // before fetching anything, rather than ending the run on a full disk at every run.
  const std::string& folder = layout().UPDATE_DIR;
  const std::uint64_t free = free_space(folder);
  if (free < size) {
    throw Failure(folder + " has " + std::to_string(free) + " bytes free, too few for the build decompressed (" + std::to_string(size) +
                  " bytes)");
  }
  HttpsResponse response = https_get(compressed_build_url(remote.sha256), Streaming::yes);
  const std::optional<std::uint64_t> announced = response.announced_length();
  if (announced && *announced != xz_size) {
    throw Failure("the server announces " + std::to_string(*announced) + " bytes for the compressed build, signed as " +
                  std::to_string(xz_size) + " bytes");
  }
  allow_transfer(xz_size);
  allow_seconds(static_cast<double>(size) / DECODE_FLOOR_RATE);
  DownloadProgress progress(xz_size);
  std::uint64_t received = 0;
  XzReader reader(
      [&]() -> std::optional<std::string_view> {
        const std::optional<std::string_view> block = response.read_block(READ_BLOCK_SIZE);
        if (!block) return block;
        received += block->size();
        if (received > xz_size) throw Failure("the server sends more than the compressed build's signed " + std::to_string(xz_size) + " bytes");
        progress.advance(block->size());
        return block;
      },
      "the compressed build");
  DownloadFile file(dest, 0);
  std::vector<std::uint8_t> piece(OUTPUT_PIECE);
  std::uint64_t made = 0;
  while (const std::size_t count = reader.read(piece.data(), piece.size())) {
    made += count;
    if (made > size) throw Failure("the compressed build decodes to more than the build's signed size of " + std::to_string(size) + " bytes");
    file.append(std::string_view(reinterpret_cast<const char*>(piece.data()), count));
    check_deadline("decoding the compressed build");
  }
  file.close();
  if (received != xz_size) {
    throw Failure("the server sends " + std::to_string(received) + " bytes of the compressed build, signed as " + std::to_string(xz_size) +
                  " bytes");
  }
  if (made != size) {
    throw Failure("the compressed build decodes to " + std::to_string(made) + " bytes, not the build's signed size of " +
                  std::to_string(size) + " bytes");
  }
  return received;
}

}  // namespace korvix
