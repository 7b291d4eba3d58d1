#include <gtest/gtest.h>

#include "layout/failure.h"
#include "update/remote_meta.h"

namespace korvix {
namespace {

TEST(RemoteMeta, ParsesVersionAndLowerCasesTheDigest) {
  const struct {
    const char* body;
    const char* version;
    const char* sha256;
  } cases[] = {
      {"1.2.3 | ABCDEF0123\n", "1.2.3", "abcdef0123"},
      {"\t4.8|abc|DEF \r\n", "4.8", "abc|def"},
      {"|", "", ""},
      {" 4.8 beta |  ", "4.8 beta", ""},
      {"\xef\xbb\xbf" "4.8|x", "\xef\xbb\xbf" "4.8", "x"},
      {"4.8|\xc3\x89", "4.8", "\xc3\x89"},  // letters outside ASCII stay as they are
  };
  for (const auto& c : cases) {
    const RemoteMeta meta = parse_remote_meta(c.body);
    EXPECT_EQ(meta.version, c.version) << c.body;
    EXPECT_EQ(meta.sha256, c.sha256) << c.body;
  }
}

TEST(RemoteMeta, ABodyWithoutABarIsMalformed) {
  for (const char* body : {"", "  \n", "4.8 abcdef"}) {
    try {
      parse_remote_meta(body);
      FAIL() << body;
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "Remote metadata malformed (expecting 'version|sha256').");
    }
  }
}

}  // namespace
}  // namespace korvix
