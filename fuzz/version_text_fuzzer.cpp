// The local version file's text: strict UTF-8, line ends made line feeds, trimmed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "layout/failure.h"
#include "layout/trim.h"
#include "system/utf8.h"
#include "update/local_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // repair_utf8 must always give strict UTF-8, and leave the bytes unchanged exactly when strict
  // validation accepts them.
  const std::string lenient = korvix::repair_utf8(bytes);
  FUZZ_CHECK(korvix::require_valid_utf8(lenient) == lenient);
  bool valid = true;
  try {
    korvix::require_valid_utf8(bytes);
  } catch (const korvix::Failure&) {
    valid = false;
  }
  FUZZ_CHECK(valid == (lenient == bytes));

  // Trimming is idempotent and yields a substring of its input.
  const std::string trimmed = korvix::trim(bytes);
  FUZZ_CHECK(korvix::trim(trimmed) == trimmed);
  FUZZ_CHECK(bytes.find(trimmed) != std::string::npos);

  // The local version parses exactly when the bytes are valid UTF-8, and comes out with no
  // carriage returns and already trimmed.
  try {
    const std::string version = korvix::parse_local_version(bytes);
    FUZZ_CHECK(valid);
    FUZZ_CHECK(version.find('\r') == std::string::npos);
    FUZZ_CHECK(korvix::trim(version) == version);
  } catch (const korvix::Failure&) {
    FUZZ_CHECK(!valid);
  }
  return 0;
}
