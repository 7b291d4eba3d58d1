#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/delta/md4.h"
#include "update/delta/zsync_control.h"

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

  // False when no block at all starts with a window of rolling checksum `first` followed by one
  // of `next` (when blocks must match in pairs; `next` is ignored otherwise): the common case,
  // answered from a bitmap without touching the table. The last block, which has no successor,
  // is looked up on its own.
  bool may_match(std::uint32_t first, std::uint32_t next) const {
    const std::uint32_t bit = pair_key(first, pairs_ ? next : 0);
    return (filter_[bit >> 6] >> (bit & 63)) & 1u;
  }
  std::uint32_t last_rsum() const { return rsums_.back(); }

  // The blocks whose stored rolling checksum has these low 16 bits.
  const std::uint32_t* bucket_begin(std::uint32_t value) const { return order_.data() + buckets_[value & 0xFFFF]; }
  const std::uint32_t* bucket_end(std::uint32_t value) const { return order_.data() + buckets_[(value & 0xFFFF) + 1]; }

 private:
  static constexpr int FILTER_BITS = 23;  // 1 MiB of bits: few false hits for a million blocks
  static std::uint32_t pair_key(std::uint32_t first, std::uint32_t next) {
    return (first * 0x9E3779B1u ^ (next + 0x7F4A7C15u) * 0x85EBCA77u) >> (32 - FILTER_BITS);
  }
  bool pairs_;
  std::uint32_t mask_;
  std::vector<std::uint64_t> filter_;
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
