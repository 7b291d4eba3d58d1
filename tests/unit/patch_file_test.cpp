/*
 * Builds patch files by hand and runs apply_patch and the xz stream reader against them. A patch
 * is the magic KXPATCH1, then three little-endian 64-bit lengths (control stream, diff stream, new
 * size), then three xz streams: control, diff and extra. The control stream holds triples of add,
 * copy and seek, each in sign-and-magnitude form. The tests cover one correct application, a
 * refusal for each bad length, count or stream, the sizes named by the header, and the per-stream
 * memory limits of the xz reader, checked by rewriting a stream's dictionary property.
 */
#include "update/patch/patch_file.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "layout/failure.h"
#include "update/patch/xz_reader.h"

namespace korvix {
namespace {

using Triple = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// `data` as one .xz stream, with a small dictionary.
std::string xz(const std::string& data) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  // The preset fills the other LZMA2 options; only the dictionary is made small.
  options.dict_size = 4096;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The bound is the worst-case encoded size, so one call fits; the string is cut to the real size
  // afterwards.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t size = 0;
  const lzma_ret ret = lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC64, nullptr,
                                                 reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                                 reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size());
  EXPECT_EQ(ret, LZMA_OK);
  out.resize(size);
  return out;
}

void put_u64(std::string& out, std::uint64_t value) {
  // Least significant byte first.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_offtin(std::string& out, std::int64_t value) {
  // Sign and magnitude rather than two's complement: -1 gives magnitude 1 with bit 63 set, stored
  // as 01, six zero bytes, then 80.
  const std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  put_u64(out, value < 0 ? magnitude | (std::uint64_t{1} << 63) : magnitude);
}

std::string control_of(const std::vector<Triple>& triples) {
  std::string control;
  for (const auto& [add, copy, seek] : triples) {
    put_offtin(control, add);
    put_offtin(control, copy);
    put_offtin(control, seek);
  }
  return control;
}

// A patch file with the streams given as stored (already compressed).
std::string patch_of(const std::string& control_xz, const std::string& diff_xz, const std::string& extra_xz,
                     std::uint64_t new_size) {
  // A 32-byte header of magic, control size, diff size and new size; the extra stream's size is
  // not stored and is whatever follows the diff stream.
  std::string patch = "KXPATCH1";
  put_u64(patch, control_xz.size());
  put_u64(patch, diff_xz.size());
  put_u64(patch, new_size);
  return patch + control_xz + diff_xz + extra_xz;
}

ReadAt reader(const std::string& bytes) {
  // Captures bytes by reference, so the string must outlive the reader. A read at or past the end
  // gives 0, and a read near the end gives only the bytes left.
  return [&bytes](std::uint64_t offset, std::uint8_t* into, std::size_t size) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(size, bytes.size() - offset);
    std::memcpy(into, bytes.data() + offset, count);
    return count;
  };
}

// The new build that `patch` makes of `old` for a signed size `size`, or the failure's text.
std::string applied(const std::string& patch, const std::string& old, std::uint64_t size, std::string* failure = nullptr) {
  std::string out;
  try {
    apply_patch(reader(patch), patch.size(), reader(old), old.size(), size, [&](std::string_view bytes) {
      out.append(bytes);
      // The sink may be called several times; the running total must never pass the signed size.
      EXPECT_LE(out.size(), size) << "never more than the signed size";
    });
  } catch (const Failure& error) {
    if (failure) *failure = error.what();
    // The Failure text goes through the out-parameter when one is given; the return value only
    // marks the failure.
    return "(failed)";
  }
  return out;
}

const std::string OLD = "the old build, with some bytes that the new one takes over";

// The new build: 10 bytes of the old one at offset 4 changed by the diff (zeros but one), then
// "NEW" from the extra stream, then 5 bytes from old offset 20, read after a seek back.
std::string good_patch(std::string* expected) {
  // Diff bytes are added to old bytes, so zeros keep the old bytes and the 1 at index 2 raises
  // that byte by one.
  std::string diff(15, '\0');
  diff[2] = 1;
  *expected = OLD.substr(0, 10) + "NEW" + OLD.substr(20 - 10 + 10, 5);
  (*expected)[2] = static_cast<char>((*expected)[2] + 1);
  // Trace: add 10 takes old 0..9 plus diff 0..9, copy 3 takes NEW from the extra stream, and seek
  // 10 moves the old position from 10 to 20. The empty triple does nothing, and add 5 takes old
  // 20..24 plus diff 10..14. That makes 18 bytes, the new size in the header.
  return patch_of(xz(control_of({{10, 3, 10}, {0, 0, 0}, {5, 0, 0}})), xz(diff), xz("NEW"), expected->size());
}

TEST(PatchFile, AppliesBsdiffsTriples) {
  std::string expected;
  const std::string patch = good_patch(&expected);
  EXPECT_EQ(applied(patch, OLD, expected.size()), expected);
  // Old bytes outside the old build count as 0: the diff stream then gives the new bytes as they are.
  const std::string beyond = patch_of(xz(control_of({{4, 0, 0}})), xz("abcd"), xz(""), 4);
  // An empty old build makes every old byte 0, so add 4 yields the diff bytes abcd unchanged.
  EXPECT_EQ(applied(beyond, "", 4), "abcd");
}

TEST(PatchFile, EveryLengthIsCheckedBeforeItIsUsed) {
  std::string expected;
  const std::string good = good_patch(&expected);
  const std::uint64_t size = expected.size();
  // Overwrites one 8-byte header field of the good patch: offset 8 is the control size, 16 the
  // diff size, 24 the new size.
  const auto with_u64 = [&](std::size_t offset, std::uint64_t value) {
    std::string patch = good;
    std::string field;
    put_u64(field, value);
    patch.replace(offset, 8, field);
    return patch;
  };
  // The same control stream as good_patch's, so cases built on it differ only in their diff or
  // extra stream.
  const std::string control = xz(control_of({{10, 3, 10}, {0, 0, 0}, {5, 0, 0}}));
  std::string diff(15, '\0');
  // In the no-room case, a diff size of good.size() - 32 - control.size() leaves zero bytes for
  // the extra stream, which must hold NEW.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another magic", "KXPATCH2" + good.substr(8)},
      {"shorter than a header", good.substr(0, 20)},
      {"a new size other than the signed one", with_u64(24, size + 1)},
      {"a control stream past the end", with_u64(8, good.size())},
      {"a control stream of 2^64 - 1 bytes", with_u64(8, UINT64_MAX)},
      {"a diff stream past the end", with_u64(16, good.size() - 40)},
      {"a diff stream of 2^64 - 1 bytes", with_u64(16, UINT64_MAX)},
      {"no room for the extra stream", with_u64(16, good.size() - 32 - control.size())},
      {"an add past the new size", patch_of(xz(control_of({{static_cast<std::int64_t>(size) + 1, 0, 0}})), xz(diff), xz(""), size)},
      {"a copy past the new size", patch_of(xz(control_of({{10, static_cast<std::int64_t>(size), 0}})), xz(diff), xz("NEW"), size)},
      {"a negative add", patch_of(xz(control_of({{-1, 3, 0}})), xz(diff), xz("NEW"), size)},
      {"a seek out of bounds", patch_of(xz(control_of({{1, 0, INT64_MAX}, {1, 0, 0}})), xz(diff), xz(""), 2)},
      {"a control stream that ends early", patch_of(xz(control_of({{10, 3, 10}})), xz(diff), xz("NEW"), size)},
      {"a control stream with bytes left over", patch_of(xz(control_of({{10, 3, 10}, {5, 0, 0}, {0, 0, 0}})), xz(diff), xz("NEW"), size)},
      {"a diff stream with bytes left over", patch_of(control, xz(diff + "x"), xz("NEW"), size)},
      {"an extra stream that ends early", patch_of(control, xz(diff), xz("NE"), size)},
      {"a damaged stream", [&] {
         std::string patch = good;
         // Flips one bit in the middle of the compressed control stream, which starts right after
         // the 32-byte header.
         patch[32 + control.size() / 2] = static_cast<char>(patch[32 + control.size() / 2] ^ 0x40);
         return patch;
       }()},
      {"bytes after a stream", patch_of(control, xz(diff), xz("NEW") + std::string(4, '\0'), size)},
      {"too many triples that give nothing", patch_of(xz(control_of(std::vector<Triple>(100, {0, 0, 1}))), xz(""), xz(""), 1)},
  };
  // Each case must end in a Failure with a message. The cases are lengths past the end or at 2^64
  // - 1, an add or copy beyond the new size, a negative add, and a seek whose sum 1 + INT64_MAX
  // does not fit in 64 signed bits. They also cover too few or too many triples, leftover or
  // missing stream bytes, a corrupt stream, trailing bytes, and 100 triples that produce nothing
  // towards a new size of 1.
  for (const auto& [name, patch] : cases) {
    std::string failure;
    EXPECT_EQ(applied(patch, OLD, size, &failure), "(failed)") << name;
    EXPECT_FALSE(failure.empty()) << name;
  }
}

TEST(PatchFile, TheHeaderNamesItsStreams) {
  std::string expected;
  const std::string patch = good_patch(&expected);
  // The third argument is the signed size; the header's new size must equal it.
  const PatchLayout layout = parse_patch_header(patch, patch.size(), expected.size());
  EXPECT_EQ(layout.new_size, expected.size());
  // The stored sizes and the derived extra size add up to the whole file, with no gap and no
  // overlap.
  EXPECT_EQ(PATCH_HEADER_SIZE + layout.control_size + layout.diff_size + layout.extra_size, patch.size());
  try {
    parse_patch_header(patch, patch.size(), expected.size() + 1);
    FAIL() << "another size accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "the patch does not hold: it makes a build of " + std::to_string(expected.size()) +
                                               " bytes, not of the signed size of " + std::to_string(expected.size() + 1) + " bytes");
  }
}

// `stream` (one block) with its LZMA2 dictionary property set to `property` and the block
// header's CRC32 made anew: a dictionary of (2 | property % 2) << (property / 2 + 11) bytes.
std::string with_dictionary_property(std::string stream, std::uint8_t property) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(stream.data());
  // An xz stream header is 12 bytes, so the block header starts right after it; its first byte
  // gives its size in units of 4 bytes, minus one.
  const std::size_t header = 12;
  const std::size_t header_size = (static_cast<std::size_t>(bytes[header]) + 1) * 4;
  std::size_t at = header + 2;
  // A variable-length integer ends on the first byte without the 0x80 bit.
  const auto skip_vli = [&] {
    while (bytes[at] & 0x80) ++at;
    ++at;
  };
  // In the block flags, 0x40 means a compressed size follows and 0x80 an uncompressed size; both
  // come before the filter list.
  if (bytes[header + 1] & 0x40) skip_vli();
  if (bytes[header + 1] & 0x80) skip_vli();
  EXPECT_EQ(bytes[at], 0x21) << "the LZMA2 filter";
  EXPECT_EQ(bytes[at + 1], 1) << "one byte of properties";
  // Changes only the declared dictionary; the data stays encoded with the small one.
  bytes[at + 2] = property;
  // The CRC32 covers the whole block header except the CRC itself and is stored least significant
  // byte first; a stale one would make the header invalid before its dictionary is looked at.
  const std::uint32_t crc = lzma_crc32(bytes + header, header_size - 4, 0);
  for (int i = 0; i < 4; ++i) bytes[header + header_size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return stream;
}

// A stream whose dictionary lies beyond a limit is refused by it before anything is decoded; one
// within it decodes. The limits of a patch's three streams each take the publisher's largest
// dictionary for that stream (32, 4 and 8 MiB) and nothing above it.
TEST(XzReader, RefusesAStreamThatNeedsMoreThanItsMemoryLimit) {
  const std::string data(1000, 'a');
  struct Case {
    std::uint8_t property;
    std::uint64_t limit;
    bool decodes;
  };
  // property 20: 2 MiB << 1 = 4 MiB; 22: 8 MiB; 24: 16 MiB; 26: 32 MiB; 28: 64 MiB.
  const Case cases[] = {
      {26, XZ_MEMORY_LIMIT, true},          {28, XZ_MEMORY_LIMIT, false},
      {20, XZ_CONTROL_MEMORY_LIMIT, true},  {22, XZ_CONTROL_MEMORY_LIMIT, false},
      {22, XZ_EXTRA_MEMORY_LIMIT, true},    {24, XZ_EXTRA_MEMORY_LIMIT, false},
  };
  // Each limit accepts the largest listed dictionary for its stream and refuses the next one up,
  // two property steps higher.
  for (const Case& c : cases) {
    SCOPED_TRACE("property " + std::to_string(c.property) + ", limit " + std::to_string(c.limit));
    const std::string stream = with_dictionary_property(xz(data), c.property);
    bool given = false;
    XzReader reader(
        [&]() -> std::optional<std::string_view> {
          if (given) return std::nullopt;
          given = true;
          return std::string_view(stream);
        },
        "the stream", c.limit);
    std::vector<std::uint8_t> out(data.size());
    try {
      // read_exact must fill all 1000 bytes, and expect_end then confirms that nothing follows.
      reader.read_exact(out.data(), out.size());
      reader.expect_end();
      EXPECT_TRUE(c.decodes);
      EXPECT_EQ(std::string(out.begin(), out.end()), data);
    } catch (const Failure& failure) {
      EXPECT_FALSE(c.decodes) << failure.what();
      // The limit appears in whole MiB, so a limit of 8388608 bytes shows as 8.
      EXPECT_EQ(std::string(failure.what()), "the stream cannot be decoded: it needs more than " +
                                                 std::to_string(c.limit / (1024 * 1024)) + " MiB of memory to decode");
    }
  }
}

}  // namespace
}  // namespace korvix
