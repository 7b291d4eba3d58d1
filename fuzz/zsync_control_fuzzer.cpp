// A zsync control file as a server may send it: either it parses into a header whose table has
// exactly the size it implies, within the bounds, or it fails with a description.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "layout/failure.h"
#include "update/delta/zsync_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  try {
    const korvix::ZsyncControl control = korvix::parse_zsync_control(file);
    FUZZ_CHECK(control.table.size() == control.blocks() * control.entry_size());
    FUZZ_CHECK(control.table.size() <= korvix::MAX_ZSYNC_TABLE);
    FUZZ_CHECK(control.block_size >= 256 && (control.block_size & (control.block_size - 1)) == 0);
    FUZZ_CHECK(control.length > 0);
  } catch (const korvix::Failure& failure) {
    FUZZ_CHECK(failure.what()[0] != '\0');
  }
  return 0;
}
