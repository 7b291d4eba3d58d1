#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace korvix {

// A patch from an earlier build to a new one (a .kxpatch file, as the publisher makes them):
// bsdiff's algorithm, its three streams compressed with xz.
//
//   offset 0   8 bytes  "KXPATCH1"
//   offset 8   8 bytes  u64 little-endian: length X of the control stream as stored
//   offset 16  8 bytes  u64 little-endian: length Y of the diff stream as stored
//   offset 24  8 bytes  u64 little-endian: length of the new build
//   offset 32  X bytes  control stream, one .xz stream
//              Y bytes  diff stream, one .xz stream
//              rest     extra stream, one .xz stream, to the end of the file
//
// The control stream is a sequence of triples (x, y, z) of 8-byte numbers (sign and magnitude,
// little-endian, the sign in the top bit of the last byte): x bytes of the old build from the
// current old position, each plus the diff stream's next byte (mod 256; old bytes outside the
// old build count as 0), then y bytes copied from the extra stream, then the old position moves
// by x + z.
inline constexpr std::size_t PATCH_HEADER_SIZE = 32;

// Where the streams lie in a patch of `patch_size` bytes.
struct PatchLayout {
  std::uint64_t control_size = 0;
  std::uint64_t diff_size = 0;
  std::uint64_t extra_size = 0;
  std::uint64_t new_size = 0;
};

// The layout that the header `header` (PATCH_HEADER_SIZE bytes) gives a patch of `patch_size`
// bytes, checked before anything of it is used: the magic, the new build's length equal to
// `signed_size`, and three streams that fit in the patch, none empty. Fails otherwise.
PatchLayout parse_patch_header(std::string_view header, std::uint64_t patch_size, std::uint64_t signed_size);

// Reads up to `size` bytes at `offset` into `into`; fewer only at the end of the file.
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::uint8_t* into, std::size_t size)>;
// Takes the next bytes of the new build.
using WriteOut = std::function<void(std::string_view bytes)>;

// Applies the patch (`patch_size` bytes read through `patch`) to the old build (`old_size` bytes
// through `old`), giving the new build to `out` in order. The patch is hostile input until the new
// build's digest is checked by the caller: every length is checked before it is used, `out`
// never receives more than `signed_size` bytes in all, and the work is bounded by that size
// (triples that give no byte are no more than those that give some, and a few; each stream must end where the patch says
// and hold nothing it does not use). The run's deadline is checked as the build grows. A patch
// that does not hold is a failure.
void apply_patch(const ReadAt& patch, std::uint64_t patch_size, const ReadAt& old, std::uint64_t old_size,
                 std::uint64_t signed_size, const WriteOut& out);

}  // namespace korvix
