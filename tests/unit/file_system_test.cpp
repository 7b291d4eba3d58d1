/*
 * Runs the file helpers against a fresh temporary folder for each test. The helpers covered are
 * folder chains, existence checks and removal that treat absence as an answer, whole-buffer
 * writes, an advisory folder lock with a bounded wait, a rename pre-check, reads limited to
 * regular files, and a temporary file that vanishes unless renamed. Failures arrive as Failure
 * exceptions whose text is compared word for word, so rewording a message in the helpers means
 * changing these expectations too.
 */
#include "system/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "layout/failure.h"
#include "system/temporary_file.h"
#include "temp_dir.h"

namespace korvix {
namespace {

class FileSystemTest : public testing::TempDirTest {};

TEST_F(FileSystemTest, CreateDirectoriesMakesParentsAndRefusesAFileInTheWay) {
  create_directories(path("a/b/c"));
  create_directories(path("a/b/c"));  // an existing folder is accepted
  EXPECT_EQ(entries(), std::vector<std::string>{"a"});
  write(path("file"), "x");
  try {
    // A regular file sits where a folder is needed, so the helper must stop with a Failure instead
    // of treating the path as already there.
    create_directories(path("file/sub"));
    FAIL();
  } catch (const Failure& failure) {
    // The message names the file that blocks the chain, not the full requested path, followed by
    // the system's error text.
    EXPECT_EQ(std::string(failure.what()), "cannot create folder " + path("file") + ": Not a directory");
  }
}

TEST_F(FileSystemTest, ExistenceAndRemovalTreatAbsenceAsAnAnswer) {
  EXPECT_FALSE(file_exists(path("missing")));
  write(path("file"), "x");
  EXPECT_FALSE(file_exists(path("file/below")));  // ENOTDIR: not there either
  EXPECT_TRUE(file_exists(path("file")));
  remove_file(path("file"));
  remove_file(path("file"));  // already gone: counts as removed
  // A removed file reads back as nullopt, not as a failure.
  EXPECT_EQ(read_file_if_exists(path("file")), std::nullopt);
}

TEST_F(FileSystemTest, WriteAllAndReadSomeRoundTripLargeData) {
  // Far more bytes than one small buffer, so write_all must keep going until the whole string is
  // out.
  const std::string data(300000, 'z');
  {
    Fd file = open_file(path("big"), O_WRONLY | O_CREAT | O_TRUNC, "cannot open for writing");
    write_all(file.get(), data, path("big"));
    // Closed explicitly inside the block, before the file is reopened and read below.
    close_file(file, path("big"));
  }
  EXPECT_EQ(read_file_if_exists(path("big")), data);
  Fd read_only = open_file(path("big"), O_RDONLY, "cannot open");
  // A descriptor opened read-only rejects the write, and write_all must report that as a Failure.
  EXPECT_THROW(write_all(read_only.get(), "x", path("big")), Failure);
}

TEST_F(FileSystemTest, TheLockWaitsABoundedTimeForItsHolderAndNeverFailsTheCaller) {
  // A zero wait still takes a lock that nobody holds; the optional then holds a valid descriptor.
  const std::optional<Fd> held = lock_folder(dir_, std::chrono::milliseconds(0));
  ASSERT_TRUE(held && *held);
  // Another descriptor of the same folder cannot take it meanwhile.
  Fd other = open_file(dir_, O_RDONLY | O_DIRECTORY, "cannot open folder");
  // flock locks belong to the open file description, so this second open conflicts even within one
  // process; LOCK_NB makes the refusal immediate.
  EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // A second taker waits its time, then hears that the lock is held.
  const auto start = std::chrono::steady_clock::now();
  // While the lock is held, lock_folder keeps trying for the whole wait and then returns nullopt
  // instead of throwing.
  EXPECT_FALSE(lock_folder(dir_, std::chrono::milliseconds(200)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // A folder that cannot be opened gives no lock, and no failure.
  const std::optional<Fd> missing = lock_folder(path("missing"), std::chrono::milliseconds(0));
  // Three outcomes stay apart: a valid Fd when taken, nullopt when held elsewhere, and an optional
  // holding an invalid Fd when the folder cannot be opened.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_F(FileSystemTest, ARenameThatCannotSucceedIsToldBeforehand) {
  write(path("from"), "x");
  EXPECT_NO_THROW(check_renamable(path("from"), path("to")));  // a missing target
  write(path("to"), "y");
  EXPECT_NO_THROW(check_renamable(path("from"), path("to")));  // a file to replace
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  try {
    // rename(2) cannot put a file over a folder and reports EISDIR; check_renamable must say so up
    // front, with the same wording.
    check_renamable(path("from"), path("folder"));
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot rename " + path("from") + " to " + path("folder") + ": Is a directory");
  }
  EXPECT_EQ(read(path("from")), "x");  // nothing is renamed
}

TEST_F(FileSystemTest, OnlyARegularFileIsReadAndNothingElseHoldsTheReader) {
  write(path("file"), "contents");
  EXPECT_EQ(read_file_if_exists(path("file")), "contents");
  EXPECT_EQ(open_regular_file_if_exists(path("missing"), "the record"), std::nullopt);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  // A symlink to a character device must be refused just as the device itself would be.
  ASSERT_EQ(::symlink("/dev/null", path("device").c_str()), 0);
  // A fifo and a device get the program's own reason; the folder gets the system's error text.
  const std::pair<std::string, std::string> refused[] = {
      {"fifo", "not a regular file"}, {"device", "not a regular file"}, {"folder", "Is a directory"}};
  for (const auto& [name, why] : refused) {
    try {
      read_file_if_exists(path(name));
      ADD_FAILURE() << name;
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "cannot read " + path(name) + ": " + why);
    }
  }
  try {
    // Unlike the _if_exists variant, a missing file is a Failure, and its text puts the given
    // description after "cannot open".
    open_regular_file(path("missing"), "the record " + path("missing"));
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot open the record " + path("missing") + ": No such file or directory");
  }
}

TEST_F(FileSystemTest, ATemporaryFileIsRemovedUnlessRenamed) {
  {
    // The file is made in the target's own folder under a hidden name built from the target, so
    // the later rename stays within one file system.
    TemporaryFile dropped = TemporaryFile::beside(path("target"));
    write_all(dropped.fd(), "half", dropped.path());
    EXPECT_EQ(parent_path(dropped.path()), dir_);
    EXPECT_TRUE(dropped.path().starts_with(path(".target.new-")));
  }
  // Leaving the scope without a rename deletes the half-written file.
  EXPECT_EQ(entries(), std::vector<std::string>{});
  TemporaryFile kept = TemporaryFile::beside(path("target"));
  write_all(kept.fd(), "whole", kept.path());
  // Puts the written contents in place under the target name and leaves no temporary entry behind.
  kept.flush_and_rename(path("target"));
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(read(path("target")), "whole");
}

}  // namespace
}  // namespace korvix
