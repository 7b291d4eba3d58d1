#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/fd.h"

namespace korvix {

// A download reads the body in pieces of at most this many bytes.
inline constexpr std::size_t READ_BLOCK_SIZE = 8192;

// The file a download is written to, from `offset` on (anything after it cut off): the pieces of
// the body are gathered into writes of 128 KiB, so a large build costs few system calls, and every
// 8 MiB the kernel is asked to start writing them to disk, so that the flush before the build is
// moved into place does not wait for the whole file.
class DownloadFile {
 public:
  DownloadFile(std::string path, std::uint64_t offset);

  // Bytes of the file, those not yet written included.
  std::uint64_t size() const { return size_ + pending_.size(); }

  void append(std::string_view bytes);

  // Writes what is pending, starts its writeback and closes the file, reporting a failure of any.
  void close();

 private:
  void flush();

  std::string path_;
  Fd file_;
  std::uint64_t size_;
  std::uint64_t written_back_;
  std::vector<char> pending_;
};

}  // namespace korvix
