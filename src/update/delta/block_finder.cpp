#include "update/delta/block_finder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "layout/failure.h"
#include "system/fd.h"
#include "system/file_system.h"
#include "update/delta/rolling_checksum.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

BlockIndex::BlockIndex(const ZsyncControl& control)
    : pairs_(control.seq_matches > 1),
      mask_(control.rsum_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * control.rsum_bytes)) - 1),
      filter_((std::size_t{1} << FILTER_BITS) / 64, 0),
      rsums_(control.blocks()),
      buckets_(65537, 0),
      order_(control.blocks()) {
  const std::size_t entry = control.entry_size();
  for (std::size_t block = 0; block < rsums_.size(); ++block) {
    std::uint32_t value = 0;
    for (int i = 0; i < control.rsum_bytes; ++i) value = value << 8 | control.table[block * entry + static_cast<std::size_t>(i)];
    rsums_[block] = value;
    ++buckets_[(value & 0xFFFF) + 1];
  }
  for (std::size_t i = 1; i < buckets_.size(); ++i) buckets_[i] += buckets_[i - 1];
  std::vector<std::uint32_t> next(buckets_.begin(), buckets_.end() - 1);
  for (std::size_t block = 0; block < rsums_.size(); ++block) order_[next[rsums_[block] & 0xFFFF]++] = static_cast<std::uint32_t>(block);
  for (std::size_t block = 0; block + (pairs_ ? 1 : 0) < rsums_.size(); ++block) {
    const std::uint32_t bit = pair_key(rsums_[block], pairs_ ? rsums_[block + 1] : 0);
    filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

namespace {

constexpr std::size_t READ_SIZE = 1024 * 1024;
// The run's deadline is looked at after every so many bytes of a seed.
constexpr std::uint64_t CHECK_EVERY = 1024 * 1024;

// The seed as a stream of bytes, its end followed by one block of zeros, seen through a window
// that slides forward.
class SeedWindow {
 public:
  SeedWindow(int fd, std::uint64_t size, std::size_t block_size, const std::string& path)
      : fd_(fd), left_(size), padding_(block_size), path_(path), buffer_(READ_SIZE + 3 * block_size) {}

  // Makes at least `count` bytes from the current position available; false at the stream's end.
  bool available(std::size_t count) {
    while (end_ - start_ < count) {
      if (buffer_.size() - end_ < READ_SIZE / 2 && start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (buffer_.size() == end_) buffer_.resize(buffer_.size() * 2);
      const std::size_t room = buffer_.size() - end_;
      if (!eof_) {
        // The seed ends where it ended when it was opened (a file that grows meanwhile is not
        // read for ever), or where it can no longer be read: what it gave so far was confirmed.
        std::size_t got = 0;
        try {
          got = read_some(fd_, buffer_.data() + end_, static_cast<std::size_t>(std::min<std::uint64_t>(room, left_)), path_);
        } catch (const Failure&) {
        }
        if (got == 0) eof_ = true;
        left_ -= got;
        end_ += got;
      } else if (padding_ > 0) {
        const std::size_t zeros = std::min(padding_, room);
        std::memset(buffer_.data() + end_, 0, zeros);
        end_ += zeros;
        padding_ -= zeros;
      } else {
        return false;
      }
    }
    return true;
  }

  const std::uint8_t* at(std::size_t offset) const { return buffer_.data() + start_ + offset; }
  std::size_t ready() const { return end_ - start_; }
  void advance(std::size_t count) { start_ += count; }

 private:
  int fd_;
  std::uint64_t left_;
  std::size_t padding_;
  const std::string& path_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

bool strong_matches(const ZsyncControl& control, std::size_t block, const std::array<std::uint8_t, 16>& digest) {
  const std::uint8_t* stored = control.table.data() + block * control.entry_size() + control.rsum_bytes;
  return std::memcmp(stored, digest.data(), static_cast<std::size_t>(control.checksum_bytes)) == 0;
}

}  // namespace

SeedFile open_seed(const std::string& path) {
  // A device is not even opened (opening some has effects of its own); and without blocking, so
  // that a FIFO put in the seed's place between the two looks cannot hold the run in open(2).
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return {};
  const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return {};
  Fd file(opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return {std::move(file), static_cast<std::uint64_t>(info.st_size), info.st_mtim};
}

void DeltaWork::charge_digest(std::size_t bytes) {
  digest_bytes += bytes;
  if (digest_bytes > digest_limit) throw Failure("the delta's budget of strong checksums is spent");
}

void DeltaWork::charge_candidate() {
  if (++candidates > candidate_limit) throw Failure("the delta's budget of candidate blocks is spent");
}

void DeltaWork::allow_seed(std::uint64_t seed_bytes, std::size_t block_size) {
  digest_limit += DIGEST_BYTES_PER_SEED_BYTE * seed_bytes + DIGEST_SLACK_BLOCKS * block_size;
  candidate_limit += CANDIDATES_PER_SEED_BYTE * seed_bytes + CANDIDATE_SLACK;
}

void find_blocks(const SeedFile& seed, const std::string& path, const ZsyncControl& control, const BlockIndex& index,
                 const Md4& md4, DeltaWork& work, std::vector<bool>& have,
                 const std::function<void(std::size_t, const std::uint8_t*)>& found) {
  if (!seed.file) return;
  const std::size_t size = control.block_size;
  const std::size_t blocks = control.blocks();
  const bool in_pairs = control.seq_matches > 1;
  std::size_t missing = static_cast<std::size_t>(std::count(have.begin(), have.end(), false));
  work.allow_seed(seed.size, size);
  SeedWindow window(seed.file.get(), seed.size, size, path);
  const std::string what = "the delta's scan of " + path;
  std::uint64_t scanned = 0;

  // w0 covers the window at the current offset, w1 the one after it (needed when the control file
  // asks for two blocks in sequence).
  RollingChecksum w0, w1;
  bool w1_valid = false;
  const auto restart = [&]() {
    if (!window.available(size)) return false;
    w0 = RollingChecksum::of(window.at(0), size);
    w1_valid = in_pairs && window.available(2 * size);
    if (w1_valid) w1 = RollingChecksum::of(window.at(size), size);
    return true;
  };
  if (!restart()) return;
  const std::uint32_t mask = index.mask();
  const std::uint32_t last = index.last_rsum();
  const std::size_t lookahead = in_pairs ? 2 * size + 1 : size + 1;
  while (missing > 0) {
    if (scanned >= CHECK_EVERY) {
      scanned = 0;
      check_deadline(what);
    }
    // The common case first: roll through the bytes at hand as long as nothing can match there,
    // with no call per byte.
    if ((!in_pairs || w1_valid) && window.available(lookahead)) {
      const std::uint8_t* bytes = window.at(0);
      const std::size_t run = window.ready() - lookahead + 1;
      std::size_t step = 0;
      if (in_pairs) {
        for (; step < run; ++step) {
          const std::uint32_t first = w0.value() & mask;
          if (first == last || index.may_match(first, w1.value() & mask)) break;
          w0.roll(bytes[step], bytes[step + size], size);
          w1.roll(bytes[step + size], bytes[step + 2 * size], size);
        }
      } else {
        for (; step < run; ++step) {
          const std::uint32_t first = w0.value() & mask;
          if (first == last || index.may_match(first, 0)) break;
          w0.roll(bytes[step], bytes[step + size], size);
        }
      }
      window.advance(step);
      scanned += step;
      if (step == run) continue;  // more bytes needed before anything else
    }
    const std::uint32_t value = w0.value() & index.mask();
    const bool worth_a_look = value == index.last_rsum() ||
                              ((!in_pairs || w1_valid) && index.may_match(value, w1.value() & index.mask()));
    bool matched = false;
    if (worth_a_look) {
      std::optional<std::array<std::uint8_t, 16>> digest0, digest1;
      for (const std::uint32_t* candidate = index.bucket_begin(value); candidate != index.bucket_end(value); ++candidate) {
        const std::size_t block = *candidate;
        work.charge_candidate();
        if (index.rsum(block) != value) continue;
        const bool needs_next = in_pairs && block + 1 < blocks;
        if (needs_next && (!w1_valid || (w1.value() & index.mask()) != index.rsum(block + 1))) continue;
        if (!digest0) {
          work.charge_digest(size);
          digest0 = md4.digest(window.at(0), size);
        }
        if (!strong_matches(control, block, *digest0)) continue;
        if (needs_next) {
          if (!digest1) {
            work.charge_digest(size);
            digest1 = md4.digest(window.at(size), size);
          }
          if (!strong_matches(control, block + 1, *digest1)) continue;
        }
        matched = true;
        // Both blocks of a confirmed pair are the new build's: the second is kept too, which
        // saves the block just before a changed region.
        for (const std::size_t confirmed : {block, needs_next ? block + 1 : block}) {
          if (have[confirmed]) continue;
          have[confirmed] = true;
          --missing;
          found(confirmed, window.at(confirmed == block ? 0 : size));
        }
      }
    }
    if (matched) {
      window.advance(size);
      scanned += size;
      if (!restart()) return;
      continue;
    }
    if (!window.available(size + 1)) return;
    const bool next_valid = w1_valid && window.available(2 * size + 1);
    w0.roll(*window.at(0), *window.at(size), size);
    if (next_valid) w1.roll(*window.at(size), *window.at(2 * size), size);
    w1_valid = next_valid;
    window.advance(1);
    ++scanned;
  }
}

}  // namespace korvix
