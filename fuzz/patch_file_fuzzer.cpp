// A patch as a server may send it, applied to a small old build: either it gives exactly the
// build of the size its header names (at most 1 MiB here, standing for the signed size), never
// more, or it fails with a description.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "layout/failure.h"
#include "update/patch/patch_file.h"

namespace {

constexpr std::uint64_t MAX_NEW_SIZE = 1024 * 1024;

// The old build of the seed corpus: byte i is (i * 31) mod 251.
std::vector<std::uint8_t> old_build() {
  std::vector<std::uint8_t> old(4096);
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>((i * 31) % 251);
  return old;
}

korvix::ReadAt reader(const std::uint8_t* bytes, std::size_t size) {
  return [bytes, size](std::uint64_t offset, std::uint8_t* into, std::size_t count) -> std::size_t {
    if (offset >= size) return 0;
    const std::size_t n = std::min<std::size_t>(count, size - offset);
    std::memcpy(into, bytes + offset, n);
    return n;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::uint8_t> old = old_build();
  std::uint64_t signed_size = 0;
  if (size >= korvix::PATCH_HEADER_SIZE) {
    for (int i = 7; i >= 0; --i) signed_size = (signed_size << 8) | data[24 + i];
  }
  signed_size = std::min(signed_size, MAX_NEW_SIZE);
  std::uint64_t made = 0;
  try {
    korvix::apply_patch(reader(data, size), size, reader(old.data(), old.size()), old.size(), signed_size,
                        [&](std::string_view bytes) {
                          made += bytes.size();
                          FUZZ_CHECK(made <= signed_size);
                        });
    FUZZ_CHECK(made == signed_size);
  } catch (const korvix::Failure& failure) {
    FUZZ_CHECK(failure.what()[0] != '\0');
  }
  return 0;
}
