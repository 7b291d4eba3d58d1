/*
 * Checks path joining and normalisation as plain string work. Repeated slashes and "." segments
 * vanish, and trailing slashes are dropped. ".." is kept as written, since nothing is resolved
 * against the file system. An empty left side leaves a relative path.
 */
#include <gtest/gtest.h>

#include "layout/paths.h"

namespace korvix {
namespace {

TEST(Paths, JoinAndNormalise) {
  const struct {
    const char* left;
    const char* right;
    const char* joined;
  } cases[] = {
      {"/opt/tools", "updates", "/opt/tools/updates"},
      {"/opt/tools/", "updates", "/opt/tools/updates"},
      {"/", "updates", "/updates"},
      {"//a//./b/", "./c//", "/a/b/c"},
      {"/a/..", "b", "/a/../b"},
      {"", ".korvix", ".korvix"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.left, c.right), c.joined) << c.left << " + " << c.right;
  EXPECT_EQ(normalise_path("/"), "/");
  EXPECT_EQ(normalise_path("///"), "/");
  EXPECT_EQ(normalise_path("./."), ".");
  // For an entry directly under the root, the parent is the root itself.
  EXPECT_EQ(parent_path("/home/u/.korvix/Korvix"), "/home/u/.korvix");
  EXPECT_EQ(parent_path("/Korvix"), "/");
}

}  // namespace
}  // namespace korvix
