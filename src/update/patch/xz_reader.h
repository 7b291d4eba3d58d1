#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

// The memory one .xz stream may take to decode. The publisher compresses with a dictionary fitted
// to the input (its size rounded up to a power of two), of at most 32 MiB for a compressed build
// and a patch's diff stream, 4 MiB for a patch's control stream and 8 MiB for its extra stream;
// a decoder needs its dictionary and less than a MiB more. A stream that asks for more is not one
// of the publisher's. The three streams of a patch together stay within 48 MiB, so that even a
// hostile patch keeps a run's peak memory under 64 MiB.
inline constexpr std::uint64_t XZ_MEMORY_LIMIT = 34 * 1024 * 1024;
inline constexpr std::uint64_t XZ_CONTROL_MEMORY_LIMIT = 5 * 1024 * 1024;
inline constexpr std::uint64_t XZ_EXTRA_MEMORY_LIMIT = 9 * 1024 * 1024;

// One .xz stream, decoded as it is read (liblzma, within `memory_limit`, the stream's integrity
// check verified). Its input comes from `input`: the next bytes, nothing at their end (a view valid
// until the next call). The stream must end exactly at the end of its input: bytes after it, or
// an input that ends before it, are failures, as are data that do not decode. Every failure names
// `what` (the patch's diff stream, the compressed build).
class XzReader {
 public:
  using Input = std::function<std::optional<std::string_view>()>;

  XzReader(Input input, std::string what, std::uint64_t memory_limit = XZ_MEMORY_LIMIT);
  ~XzReader();
  XzReader(const XzReader&) = delete;
  XzReader& operator=(const XzReader&) = delete;

  // Up to `size` decoded bytes into `out`, fewer only at the end of the stream: 0 once it has
  // ended (and its input was found to end with it).
  std::size_t read(std::uint8_t* out, std::size_t size);

  // Exactly `size` decoded bytes into `out`, or a failure.
  void read_exact(std::uint8_t* out, std::size_t size);

  // Fails unless the stream has nothing more to give: its end, and the end of its input.
  void expect_end();

  // Decoded bytes given so far.
  std::uint64_t decoded() const { return decoded_; }

 private:
  struct Stream;
  void end_of_stream();

  Input input_;
  std::string what_;
  std::uint64_t memory_limit_;
  std::unique_ptr<Stream> stream_;
  bool input_done_ = false;
  bool ended_ = false;
  std::uint64_t decoded_ = 0;
};

}  // namespace korvix
