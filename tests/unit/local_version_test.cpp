/*
 * Checks reading and writing of the local version file, with the layout pointed at the test's
 * temporary folder so each test starts without a version file. Reads trim the text, normalise line
 * ends and reject invalid UTF-8. Writes replace the whole file with the trimmed text and one line
 * feed.
 */
#include <gtest/gtest.h>

#include "layout/failure.h"
#include "layout/updater_layout.h"
#include "temp_dir.h"
#include "update/local_version.h"

namespace korvix {
namespace {

class LocalVersionTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Runs after the base SetUp so that dir_ is already set.
    set_layout(layout_for(dir_, dir_));
  }
};

TEST_F(LocalVersionTest, MissingFileReadsAs000) { EXPECT_EQ(read_local_version(), "0.0.0"); }

TEST_F(LocalVersionTest, ReadsTrimmedWithLineEndsNormalised) {
  write(layout().LOCAL_VER_FILE, "  1.2.3\n\n");
  EXPECT_EQ(read_local_version(), "1.2.3");
  write(layout().LOCAL_VER_FILE, "\r\n4.8\r\nbeta\r");
  // Outer blank lines and CRs go; inside, each CR LF and each lone CR becomes one LF, and the
  // inner line break stays.
  EXPECT_EQ(read_local_version(), "4.8\nbeta");
  // The three leading bytes are not treated as whitespace and stay as they are.
  EXPECT_EQ(parse_local_version("\xef\xbb\xbf" "1.0"), "\xef\xbb\xbf" "1.0");
}

TEST_F(LocalVersionTest, InvalidUtf8IsAFailureNamingTheFile) {
  write(layout().LOCAL_VER_FILE, "1.\xc0\xae");
  try {
    read_local_version();
    FAIL();
  } catch (const Failure& failure) {
    // The offset counts bytes from the start of the file: 2 is the first byte after "1.".
    EXPECT_EQ(std::string(failure.what()), layout().LOCAL_VER_FILE + " is not valid UTF-8: invalid byte sequence at offset 2");
  }
}

TEST_F(LocalVersionTest, WritesTheTrimmedVersionAndALineFeedInPlace) {
  write(layout().LOCAL_VER_FILE, "a much longer old version text\n");
  write_local_version("1.2.3 ");
  // The old, longer text is gone entirely and the trailing blank is trimmed.
  EXPECT_EQ(read(layout().LOCAL_VER_FILE), "1.2.3\n");
  write_local_version("\xef\xbb\xbf" "2.0\n");
  EXPECT_EQ(read(layout().LOCAL_VER_FILE), "\xef\xbb\xbf" "2.0\n");
}

}  // namespace
}  // namespace korvix
