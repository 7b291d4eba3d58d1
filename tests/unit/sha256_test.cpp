#include "update/sha256.h"

#include "layout/failure.h"
#include "temp_dir.h"

namespace korvix {
namespace {

class Sha256Test : public testing::TempDirTest {};

TEST_F(Sha256Test, KnownDigestsAcrossBlockBoundaries) {
  const struct {
    std::string contents;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 8192 and 8193 bytes: one whole block, then one byte past it.
      {std::string(8192, 'a'), "dd4e6730520932767ec0a9e33fe19c4ce24399d6eba4ff62f13013c9ed30ef87"},
      {std::string(8193, 'a'), "9c10c48d1f1d6618db88fde2c25409181c9201ed34ec6815d62bcf57c10d177b"},
  };
  for (const auto& c : cases) {
    write(path("file"), c.contents);
    EXPECT_EQ(sha256sum(path("file")), c.digest) << c.contents.size() << " bytes";
  }
}

TEST_F(Sha256Test, AFileThatCannotBeReadIsAFailureNamingIt) {
  try {
    sha256sum(path("missing"));
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot open " + path("missing") + ": No such file or directory");
  }
  ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
  EXPECT_THROW(sha256sum(path("folder")), Failure);  // reading a folder fails with EISDIR
}

}  // namespace
}  // namespace korvix
