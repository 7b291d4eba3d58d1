#pragma once

#include <cstddef>
#include <cstdint>

namespace korvix {

// zsync's rolling checksum of a block of n bytes x[0..n): a = sum of x[i], b = sum of (n - i) x[i],
// both modulo 2^16. It can be moved along by one byte in constant time, so that a block can be
// looked for at every offset of a file.
struct RollingChecksum {
  std::uint16_t a = 0;
  std::uint16_t b = 0;

  static RollingChecksum of(const std::uint8_t* data, std::size_t n) {
    RollingChecksum sum;
    for (std::size_t i = 0; i < n; ++i) {
      sum.a = static_cast<std::uint16_t>(sum.a + data[i]);
      sum.b = static_cast<std::uint16_t>(sum.b + (n - i) * data[i]);
    }
    return sum;
  }

  // The checksum of the block one byte further on: `out` leaves it, `in` joins it.
  void roll(std::uint8_t out, std::uint8_t in, std::size_t n) {
    a = static_cast<std::uint16_t>(a - out + in);
    b = static_cast<std::uint16_t>(b - n * out + a);
  }

  // a and b as zsync stores them, a in the high half (big-endian: a, then b).
  std::uint32_t value() const { return static_cast<std::uint32_t>(a) << 16 | b; }
};

}  // namespace korvix
