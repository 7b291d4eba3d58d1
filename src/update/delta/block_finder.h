#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "system/fd.h"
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

// A seed: a regular file (links followed) opened for reading, and its size when it was opened,
// which is as far as it is read. No file when it is missing or not a regular file.
struct SeedFile {
  Fd file;
  std::uint64_t size = 0;
  struct timespec modified {};
};

// Opens `path` as a seed without blocking (a FIFO in its place gives no seed, not a wait).
SeedFile open_seed(const std::string& path);

// The work a delta may spend on its seeds, in proportion to their size: bytes hashed with MD4
// and candidate blocks looked at. A seed of the new build costs about two MD4 bytes per seed
// byte (each confirmed pair hashes two blocks, then moves one on) and a candidate every few
// hundred bytes; a control file made to match everywhere costs far more and spends the budget,
// which fails the delta (the caller then downloads in full).
struct DeltaWork {
  static constexpr std::uint64_t DIGEST_BYTES_PER_SEED_BYTE = 4;
  static constexpr std::uint64_t DIGEST_SLACK_BLOCKS = 64;
  static constexpr std::uint64_t CANDIDATES_PER_SEED_BYTE = 1;
  static constexpr std::uint64_t CANDIDATE_SLACK = 1 << 20;

  std::uint64_t digest_bytes = 0;
  std::uint64_t digest_limit = 0;
  std::uint64_t candidates = 0;
  std::uint64_t candidate_limit = 0;

  // Adds what a seed of `seed_bytes` may cost.
  void allow_seed(std::uint64_t seed_bytes, std::size_t block_size);
  // Each fails once the budget is spent.
  void charge_digest(std::size_t bytes);
  void charge_candidate();
};

// Looks for the blocks of `control` in `seed` (named `path`) at every offset (its end padded with
// zeros, as the last block is), and hands each block it finds and confirms by its MD4, and that
// `have` does not mark yet, to `found(block, bytes)` (Blocksize bytes), marking it in `have`. A
// seed that cannot be read (any further) gives what it gave so far; a spent budget `work` or the
// run's deadline fails.
void find_blocks(const SeedFile& seed, const std::string& path, const ZsyncControl& control, const BlockIndex& index,
                 const Md4& md4, DeltaWork& work, std::vector<bool>& have,
                 const std::function<void(std::size_t, const std::uint8_t*)>& found);

}  // namespace korvix
