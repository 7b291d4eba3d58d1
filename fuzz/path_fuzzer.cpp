// Path joining and normalisation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "layout/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string normal = korvix::normalise_path(input);
  // Normal form is a fixed point: normalising again changes nothing, it has no doubled or "/./"
  // separators, no trailing slash except on the root alone, and it keeps whether the input was
  // absolute.
  FUZZ_CHECK(korvix::normalise_path(normal) == normal);
  FUZZ_CHECK(normal.find("//") == std::string::npos);
  FUZZ_CHECK(normal.find("/./") == std::string::npos);
  FUZZ_CHECK(normal == "/" || normal.empty() || normal.back() != '/');
  FUZZ_CHECK(!normal.ends_with("/.") && !normal.starts_with("./"));
  FUZZ_CHECK((!input.empty() && input[0] == '/') == (!normal.empty() && normal[0] == '/'));

  // The first line feed splits the input into two paths to join; inputs without one exercise
  // normalisation only.
  const std::size_t split = input.find('\n');
  if (split != std::string::npos) {
    const std::string left = input.substr(0, split);
    const std::string right = input.substr(split + 1);
    const std::string joined = korvix::join_path(left, right);
    FUZZ_CHECK(korvix::normalise_path(joined) == joined);
    // An empty left side is skipped, since left + "/" would then start with a slash and name an
    // absolute path.
    if (!left.empty()) FUZZ_CHECK(joined == korvix::normalise_path(left + "/" + right));
    const std::string parent = korvix::parent_path(joined);
    FUZZ_CHECK(korvix::normalise_path(parent) == parent);
  }
  return 0;
}
