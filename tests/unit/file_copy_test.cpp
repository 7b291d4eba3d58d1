/*
 * Tests how a build file replaces the executable. copy_file_replacing copies contents, times,
 * extended attributes and mode, adds execute permission, and follows links to the real target.
 * prepare_copy writes the whole copy to a temporary file beside the target without touching it.
 * put_in_place then replaces the target with it, and dropping an unplaced PreparedCopy removes the
 * temporary file. resolve_links follows a chain of links and fails on a loop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "install/file_copy.h"
#include "layout/failure.h"
#include "temp_dir.h"

namespace korvix {
namespace {

class FileCopyTest : public testing::TempDirTest {};

TEST_F(FileCopyTest, CopiesContentsTimesAttributesAndMode) {
  const std::string source = path("Korvix.lin");
  const std::string target = path("Korvix");
  // 3 MiB plus 17 bytes ends in a partial chunk for any power-of-two buffer size.
  write(source, std::string(3 * 1024 * 1024 + 17, 'k'));
  // 04640: setuid, owner read-write, group read.
  ASSERT_EQ(chmod(source.c_str(), 04640), 0);
  const timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  // The filesystem may not support user attributes, so they are checked only if setting one
  // worked.
  const bool xattrs = setxattr(source.c_str(), "user.origin", "test", 4, 0) == 0;
  // The target already exists, so the copy must replace it.
  write(target, "old");

  copy_file_replacing(source, target);

  // Times first: reading the copy would move its access time.
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(info.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 987654321);
  // 04640 with execute for owner, group and others (0111) gives 04751.
  EXPECT_EQ(mode_of(target), 04751u);  // the source's bits and execute for all
  EXPECT_EQ(read(target), read(source));
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr(target.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "test");
  }
}

TEST_F(FileCopyTest, FollowsSymbolicLinksAndLeavesNoTemporaryFile) {
  const std::string source = path("build");
  write(source, "new build");
  write(path("real"), "old");
  ASSERT_EQ(symlink("real", path("link1").c_str()), 0);
  // Korvix points to link1 by absolute path, and link1 points to "real" relative to its own
  // folder.
  ASSERT_EQ(symlink(path("link1").c_str(), path("Korvix").c_str()), 0);

  EXPECT_EQ(resolve_links(path("Korvix")), path("real"));
  copy_file_replacing(source, path("Korvix"));

  struct stat info {};
  // lstat shows Korvix is still a link; the new contents went into the file at the end of the
  // chain.
  ASSERT_EQ(lstat(path("Korvix").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(read(path("real")), "new build");
  // The listing is sorted and shows no temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Korvix", "build", "link1", "real"}));
}

TEST_F(FileCopyTest, AFailedCopyLeavesTheTargetAndNoPartialFile) {
  write(path("build"), "new build");
  ASSERT_EQ(mkdir(path("Korvix").c_str(), 0755), 0);  // a folder where the executable belongs
  try {
    prepare_copy(path("build"), path("Korvix"));
    FAIL();
  } catch (const Failure& failure) {
    // The message is "cannot replace", the target path, then the system's error text.
    EXPECT_EQ(std::string(failure.what()), "cannot replace " + path("Korvix") + ": Is a directory");
  }
  // Only the two starting entries remain: no partial copy is left beside the folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Korvix", "build"}));
  // A missing source fails too.
  EXPECT_THROW(copy_file_replacing(path("missing"), path("other")), Failure);
}

TEST_F(FileCopyTest, APreparedCopyLeavesTheTargetAsItIsUntilPutInPlace) {
  write(path("build"), "new build");
  write(path("Korvix"), "old");
  {
    PreparedCopy copy = prepare_copy(path("build"), path("Korvix"));
    EXPECT_EQ(copy.destination, path("Korvix"));
    EXPECT_EQ(read(path("Korvix")), "old");
    // The temporary file holds the whole build, with all execute bits set, while the target still
    // reads "old".
    EXPECT_EQ(read(copy.file.path()), "new build");  // whole before anything is replaced
    EXPECT_EQ(mode_of(copy.file.path()) & 0111, 0111u);
  }
  // Dropped without being put in place: the copy is gone, the target untouched.
  EXPECT_EQ(entries(), (std::vector<std::string>{"Korvix", "build"}));
  EXPECT_EQ(read(path("Korvix")), "old");

  PreparedCopy copy = prepare_copy(path("build"), path("Korvix"));
  // Only put_in_place changes the target, and no temporary file is left after it.
  put_in_place(copy);
  EXPECT_EQ(read(path("Korvix")), "new build");
  EXPECT_EQ(entries(), (std::vector<std::string>{"Korvix", "build"}));
}

TEST_F(FileCopyTest, LeftoversOfAKilledCopyAreRemoved) {
  write(path("build"), "new build");
  write(path(".Korvix.new-AbC123"), "half a copy");
  write(path(".Korvix.new-keep"), "not one of ours");
  copy_file_replacing(path("build"), path("Korvix"));
  // The leftover with the six-character suffix is removed, while ".Korvix.new-keep" stays.
  EXPECT_EQ(entries(), (std::vector<std::string>{".Korvix.new-keep", "Korvix", "build"}));
}

TEST_F(FileCopyTest, ALinkLoopIsAFailure) {
  ASSERT_EQ(symlink("b", path("a").c_str()), 0);
  ASSERT_EQ(symlink("a", path("b").c_str()), 0);
  // a and b point to each other, so following them raises Failure instead of looping without end.
  EXPECT_THROW(resolve_links(path("a")), Failure);
}

}  // namespace
}  // namespace korvix
