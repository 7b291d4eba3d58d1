/*
 * Applies a bsdiff-style patch. The header holds a magic and three little-endian lengths, and
 * three xz streams follow it: control, diff and extra. Each control triple (add, copy, seek) makes
 * `add` bytes by adding diff bytes to old bytes at the old position. It then writes `copy` extra
 * bytes as they are and moves the old position by `seek`. Every length and position from the patch
 * is bounded before use, so bad input fails as "the patch does not hold". The deadline is checked
 * at each triple and piece, and each stream must end exactly when the output is complete.
 */
#include "update/patch/patch_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "layout/failure.h"
#include "update/patch/xz_reader.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

constexpr std::string_view MAGIC = "KXPATCH1";
// The pieces in which the patch, the old build and the new one are read and written.
constexpr std::size_t CHUNK = 64 * 1024;
// Old positions stay well inside a signed 64-bit number, whatever the control stream says.
constexpr std::int64_t MAX_OLD_POSITION = std::int64_t{1} << 62;
// Triples that give no byte, beyond as many as those that give some.
constexpr std::uint64_t MAX_IDLE_TRIPLES = 64;

std::uint64_t little_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Reads byte 7 first, so byte 0 ends up least significant. Example: 01 followed by seven zero
  // bytes gives 1.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// bsdiff's number: sign and magnitude.
std::int64_t offtin(const std::uint8_t* bytes) {
  const std::uint64_t raw = little_endian(bytes);
  const auto magnitude = static_cast<std::int64_t>(raw & ~(std::uint64_t{1} << 63));
  // This is not two's complement: the top bit is the sign and the rest the magnitude. Example:
  // 0x8000000000000005 gives -5. The magnitude stays below 2^63, so negating it cannot overflow.
  return (raw >> 63) != 0 ? -magnitude : magnitude;
}

Failure corrupt(const std::string& why) { return Failure("the patch does not hold: " + why); }

// The bytes of one stream of the patch, read in pieces, as an XzReader's input.
class StreamInput {
 public:
  // `patch` is kept by reference and must outlive the reader built on it.
  StreamInput(const ReadAt& patch, std::uint64_t offset, std::uint64_t size) : patch_(patch), offset_(offset), left_(size) {}

  std::optional<std::string_view> operator()() {
    if (left_ == 0) return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    const std::size_t got = patch_(offset_, buffer_.data(), want);
    // A read of 0 before `left_` runs out means the file is shorter than its header's lengths make
    // it.
    if (got == 0) throw corrupt("the file ends before its streams do");
    offset_ += got;
    left_ -= got;
    return std::string_view(reinterpret_cast<const char*>(buffer_.data()), got);
  }

 private:
  const ReadAt& patch_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(CHUNK);
};

XzReader stream_reader(const ReadAt& patch, std::uint64_t offset, std::uint64_t size, const char* what,
                       std::uint64_t memory_limit) {
  // The input lives on the heap, shared by the lambda, so its buffer and position stay in one
  // place however the lambda is copied or moved.
  auto input = std::make_shared<StreamInput>(patch, offset, size);
  return XzReader([input] { return (*input)(); }, std::string("the patch's ") + what + " stream", memory_limit);
}

// Old bytes from `position` into `into` (`size` bytes), those outside the old build as 0.
void read_old(const ReadAt& old, std::uint64_t old_size, std::int64_t position, std::uint8_t* into, std::size_t size) {
  // Zeroing first makes bytes before 0 or past old_size read as 0. Example: position -3, size 8,
  // old_size 100 gives first 0 and last 5. Old bytes 0 to 4 land at into[3..7], and into[0..2]
  // stay 0.
  std::memset(into, 0, size);
  const std::int64_t end = position + static_cast<std::int64_t>(size);
  const std::int64_t first = std::max<std::int64_t>(position, 0);
  const std::int64_t last = std::min<std::int64_t>(end, static_cast<std::int64_t>(old_size));
  for (std::int64_t at = first; at < last;) {
    const std::size_t got = old(static_cast<std::uint64_t>(at), into + (at - position), static_cast<std::size_t>(last - at));
    // The old build is shorter than the size measured for it.
    if (got == 0) throw Failure("the old build ends before its size");
    at += static_cast<std::int64_t>(got);
  }
}

}  // namespace

PatchLayout parse_patch_header(std::string_view header, std::uint64_t patch_size, std::uint64_t signed_size) {
  if (header.size() < PATCH_HEADER_SIZE || patch_size < PATCH_HEADER_SIZE || header.substr(0, MAGIC.size()) != MAGIC) {
    throw corrupt("it does not begin with " + std::string(MAGIC));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.data());
  PatchLayout layout;
  // The three lengths sit at offsets 8, 16 and 24, right after the 8-byte magic.
  layout.control_size = little_endian(bytes + 8);
  layout.diff_size = little_endian(bytes + 16);
  layout.new_size = little_endian(bytes + 24);
  if (layout.new_size != signed_size) {
    throw corrupt("it makes a build of " + std::to_string(layout.new_size) + " bytes, not of the signed size of " +
                  std::to_string(signed_size) + " bytes");
  }
  const std::uint64_t streams = patch_size - PATCH_HEADER_SIZE;
  // The checks use subtraction so that no sum of untrusted lengths can wrap. diff_size must stay
  // below what control leaves, so all three streams get at least one byte. Example: streams 100
  // and control 10 allow a diff of at most 89.
  if (layout.control_size == 0 || layout.diff_size == 0 || layout.control_size >= streams ||
      layout.diff_size >= streams - layout.control_size) {
    throw corrupt("its streams of " + std::to_string(layout.control_size) + " and " + std::to_string(layout.diff_size) +
                  " bytes do not fit in its " + std::to_string(patch_size) + " bytes");
  }
  layout.extra_size = streams - layout.control_size - layout.diff_size;
  return layout;
}

void apply_patch(const ReadAt& patch, std::uint64_t patch_size, const ReadAt& old, std::uint64_t old_size,
                 std::uint64_t signed_size, const WriteOut& out) {
  std::array<std::uint8_t, PATCH_HEADER_SIZE> header{};
  // A patch shorter than its header is refused, and so is a read that does not fill the whole
  // header.
  if (patch_size < PATCH_HEADER_SIZE || patch(0, header.data(), header.size()) != header.size()) {
    throw corrupt("it is shorter than its header");
  }
  const PatchLayout layout =
      parse_patch_header(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), patch_size, signed_size);
  // Each stream is decoded with its own memory limit.
  XzReader control = stream_reader(patch, PATCH_HEADER_SIZE, layout.control_size, "control", XZ_CONTROL_MEMORY_LIMIT);
  XzReader diff = stream_reader(patch, PATCH_HEADER_SIZE + layout.control_size, layout.diff_size, "diff", XZ_MEMORY_LIMIT);
  XzReader extra = stream_reader(patch, PATCH_HEADER_SIZE + layout.control_size + layout.diff_size, layout.extra_size, "extra", XZ_EXTRA_MEMORY_LIMIT);

  std::vector<std::uint8_t> piece(CHUNK);
  std::vector<std::uint8_t> old_piece(CHUNK);
  const auto emit = [&](std::size_t size) { out(std::string_view(reinterpret_cast<const char*>(piece.data()), size)); };
  std::uint64_t made = 0;
  std::int64_t old_position = 0;
  std::uint64_t giving_triples = 0;
  std::uint64_t idle_triples = 0;
  // The checks on each triple keep `made` from passing new_size, so the loop ends with exactly the
  // signed number of bytes.
  while (made < layout.new_size) {
    check_deadline("applying the patch");
    std::array<std::uint8_t, 24> triple{};
    control.read_exact(triple.data(), triple.size());
    const std::int64_t add = offtin(triple.data());
    const std::int64_t copy = offtin(triple.data() + 8);
    const std::int64_t seek = offtin(triple.data() + 16);
    const std::uint64_t left = layout.new_size - made;
    // The checks use subtraction, so add plus copy cannot overflow. Example: left 100, add 60 and
    // copy 50 fail, because 50 > 40.
    if (add < 0 || copy < 0 || static_cast<std::uint64_t>(add) > left || static_cast<std::uint64_t>(copy) > left - static_cast<std::uint64_t>(add)) {
      throw corrupt("a control triple reaches past the new build's " + std::to_string(layout.new_size) + " bytes");
    }
    // bsdiff writes a few triples that only move the old position; that they stay few keeps the
    // work in proportion to the build's size.
    if (add == 0 && copy == 0) {
      // Example: after 10 triples that give bytes, the 75th triple that gives none fails.
      if (++idle_triples > giving_triples + MAX_IDLE_TRIPLES) {
        throw corrupt("its control stream moves the old position more often than it gives bytes");
      }
    } else {
      ++giving_triples;
    }
    for (auto rest = static_cast<std::uint64_t>(add); rest > 0;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(rest, CHUNK));
      diff.read_exact(piece.data(), size);
      read_old(old, old_size, old_position, old_piece.data(), size);
      // The new byte is the diff byte plus the old byte, modulo 256.
      for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<std::uint8_t>(piece[i] + old_piece[i]);
      emit(size);
      old_position += static_cast<std::int64_t>(size);
      // The position is bounded after each piece, because one `add` may cover many pieces.
      if (old_position > MAX_OLD_POSITION) throw corrupt("a control triple moves the old position out of bounds");
      rest -= size;
      made += size;
      check_deadline("applying the patch");
    }
    for (auto rest = static_cast<std::uint64_t>(copy); rest > 0;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(rest, CHUNK));
      extra.read_exact(piece.data(), size);
      emit(size);
      rest -= size;
      made += size;
      check_deadline("applying the patch");
    }
    if (seek > MAX_OLD_POSITION || seek < -MAX_OLD_POSITION || old_position + seek > MAX_OLD_POSITION ||
        old_position + seek < -MAX_OLD_POSITION) {
      throw corrupt("a control triple moves the old position out of bounds");
    }
    // Negative positions are allowed; read_old gives zeros for them.
    old_position += seek;
  }
  // Once the build is complete, any data left in a stream makes the patch fail.
  control.expect_end();
  diff.expect_end();
  extra.expect_end();
}

}  // namespace korvix
