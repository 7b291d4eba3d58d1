#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/md4.h"
#include "update/zsync_control.h"

namespace korvix {

// The blocks of a control file, bucketed by their rolling checksum, so that a window of a seed
// file can be looked up at every offset in constant time.
class BlockIndex {
 public:
  explicit BlockIndex(const ZsyncControl& control);

  // The stored rolling checksum of `block` (its last rsum_bytes bytes), and the mask that keeps
  // those bytes of a computed one.
  std::uint32_t rsum(std::size_t block) const { return rsums_[block]; }
  std::uint32_t mask() const { return mask_; }

  // The blocks whose stored rolling checksum has these low 16 bits.
  const std::uint32_t* bucket_begin(std::uint32_t value) const { return order_.data() + buckets_[value & 0xFFFF]; }
  const std::uint32_t* bucket_end(std::uint32_t value) const { return order_.data() + buckets_[(value & 0xFFFF) + 1]; }

 private:
  std::uint32_t mask_;
  std::vector<std::uint32_t> rsums_;
  std::vector<std::uint32_t> buckets_;  // 65537 offsets into order_
  std::vector<std::uint32_t> order_;    // block numbers, by bucket
};

// Looks for the blocks of `control` in the file `seed` at every offset (the file's end padded with
// zeros, as the last block is), and hands each block it finds and confirms by its MD4, and that
// `have` does not mark yet, to `found(block, bytes)` (Blocksize bytes), marking it in `have`. A
// seed that cannot be read gives nothing.
void find_blocks(const std::string& seed, const ZsyncControl& control, const BlockIndex& index, const Md4& md4,
                 std::vector<bool>& have, const std::function<void(std::size_t, const std::uint8_t*)>& found);

}  // namespace korvix
