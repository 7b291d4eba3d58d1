#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// A zsync control file, as zsyncmake writes it: a header of "Key: value" lines, an empty line,
// then for each block of the file its rolling checksum (the last `rsum_bytes` bytes of a and b,
// big-endian) and the first `checksum_bytes` bytes of its MD4 (the last block padded with zeros).
struct ZsyncControl {
  std::uint64_t length = 0;     // Length: bytes of the file
  std::size_t block_size = 0;   // Blocksize: a power of two
  int seq_matches = 1;          // Hash-Lengths: blocks that must match in sequence,
  int rsum_bytes = 4;           //   bytes of each rolling checksum kept,
  int checksum_bytes = 16;      //   bytes of each MD4 kept
  std::array<std::uint8_t, 20> sha1{};  // SHA-1: of the whole file
  std::vector<std::uint8_t> table;      // the block table, entry_size() bytes a block

  std::size_t blocks() const { return static_cast<std::size_t>((length + block_size - 1) / block_size); }
  std::size_t entry_size() const { return static_cast<std::size_t>(rsum_bytes + checksum_bytes); }
};

// The control file is only a hint (the SHA-256 of the manifest decides), but it comes from the
// server: its header and table are bounded, and a table larger than this is refused.
inline constexpr std::size_t MAX_ZSYNC_HEADER = 16 * 1024;
inline constexpr std::size_t MAX_ZSYNC_TABLE = 32 * 1024 * 1024;

// Parses the header (the text before the empty line); a missing, malformed or unsupported field
// (a compressed variant, say) fails, naming it. Leaves the table empty.
ZsyncControl parse_zsync_header(std::string_view header);

// Parses a whole control file: the header, then a table of exactly the size it implies.
ZsyncControl parse_zsync_control(std::string_view file);

// Fetches and parses the control file at `url`, reading no more than its header implies. A
// control file announced longer than any can be, announced with another length than its header
// gives, or (with `signed_size`) whose Length is not the build's signed size, fails.
ZsyncControl fetch_zsync_control(const std::string& url, std::optional<std::uint64_t> signed_size = std::nullopt);

}  // namespace korvix
