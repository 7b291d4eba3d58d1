// A manifest signature file as a server may send it: parsed, its trusted comment read as signed
// fields, then checked against a fixed key over a fixed manifest. Any input either parses into
// its parts or fails with a description; none verifies without the secret key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "layout/failure.h"
#include "update/trust/minisign.h"
#include "update/trust/signed_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<korvix::MinisignKey> keys =
      korvix::parse_public_keys("RWRkVnE2Cc/qwKV/h50DIw2AcGIBx4qDjFYR4Zfg0GpzWgT8PAVtOKmX");
  const std::string file(reinterpret_cast<const char*>(data), size);
  try {
    const korvix::MinisignSignature signature = korvix::parse_signature(file);
    FUZZ_CHECK(signature.trusted_comment.size() <= size);
    FUZZ_CHECK(signature.trusted_comment.find('\n') == std::string::npos);
    try {
      const korvix::SignedFields fields = korvix::parse_signed_fields(signature.trusted_comment);
      FUZZ_CHECK(!fields.version || fields.version->size() <= signature.trusted_comment.size());
      korvix::check_signed_fields(fields, korvix::RemoteMeta{"4.9", "fuzzed", std::nullopt}, fields.timestamp,
                                  1765000000);
    } catch (const korvix::Failure& failure) {
      FUZZ_CHECK(failure.what()[0] != '\0');
    }
    korvix::verify_signature("4.9|fuzzed\n", signature, keys);
    FUZZ_CHECK(false);  // a forged signature verified
  } catch (const korvix::Failure& failure) {
    FUZZ_CHECK(failure.what()[0] != '\0');
  }
  return 0;
}
