// The manifest as it arrives: decoded by a charset the server may declare, then parsed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "layout/failure.h"
#include "layout/trim.h"
#include "system/utf8.h"
#include "update/net/charset.h"
#include "update/remote_meta.h"

namespace {

// What the parser says of a manifest without a bar: every refusal must be this one.
std::string malformed_description() {
  try {
    korvix::parse_remote_meta("");
  } catch (const korvix::Failure& failure) {
    return failure.what();
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string malformed = malformed_description();
  static const char* const charsets[] = {"", "utf-8", "iso-8859-1", "utf-16", "utf-16le", "windows-1252",
                                         "shift_jis", "euc-jp", "iso-2022-jp", "us-ascii", "x-unknown", "utf-7"};
  FUZZ_CHECK(!malformed.empty());
  if (size == 0) return 0;
  const char* charset = charsets[data[0] % (sizeof charsets / sizeof charsets[0])];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string text = korvix::decode_text(bytes, charset);
  FUZZ_CHECK(korvix::require_valid_utf8(text) == text);  // decoding always gives valid UTF-8
  try {
    const korvix::RemoteMeta meta = korvix::parse_remote_meta(text);
    FUZZ_CHECK(text.find('|') != std::string::npos);
    FUZZ_CHECK(korvix::trim(meta.version) == meta.version);
    FUZZ_CHECK(korvix::trim(meta.sha256) == meta.sha256);
    FUZZ_CHECK(meta.version.find('|') == std::string::npos);
    for (const char c : meta.sha256) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  } catch (const korvix::Failure& failure) {
    FUZZ_CHECK(text.find('|') == std::string::npos);
    FUZZ_CHECK(failure.what() == malformed);
  }
  return 0;
}
