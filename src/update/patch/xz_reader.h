#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

// The memory one .xz stream may take to decode. The publisher compresses with a dictionary of at
// most 32 MiB (the build's size rounded up to a power of two), which its decoder needs and little
// more; a stream that asks for more is not one of the publisher's.
inline constexpr std::uint64_t XZ_MEMORY_LIMIT = 40 * 1024 * 1024;

// One .xz stream, decoded as it is read (liblzma, within XZ_MEMORY_LIMIT, the stream's integrity
// check verified). Its input comes from `input`: the next bytes, nothing at their end (a view valid
// until the next call). The stream must end exactly at the end of its input: bytes after it, or
// an input that ends before it, are failures, as are data that do not decode. Every failure names
// `what` (the patch's diff stream, the compressed build).
class XzReader {
 public:
  using Input = std::function<std::optional<std::string_view>()>;

  XzReader(Input input, std::string what);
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
  std::unique_ptr<Stream> stream_;
  bool input_done_ = false;
  bool ended_ = false;
  std::uint64_t decoded_ = 0;
};

}  // namespace korvix
