/*
 * Checks how the updater's paths are derived. Every file and folder comes from an install root and
 * a home root, and home_folder normalises a given or looked-up home. executable_folder follows
 * /proc/self/exe, and ca_bundle_file resolves a bundle named with "./" against the updater's
 * folder.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "layout/failure.h"
#include "layout/paths.h"
#include "layout/updater_layout.h"

namespace korvix {
namespace {

TEST(Layout, DerivesEveryPathFromTheTwoRoots) {
  // Every path below is joined under one of the two roots given here.
  const UpdaterLayout paths = layout_for("/opt/tools", "/home/u");
  EXPECT_EQ(paths.LOCAL_DIR, "/opt/tools");
  EXPECT_EQ(paths.LOCAL_VER_FILE, "/opt/tools/version.txt");
  EXPECT_EQ(paths.SIGNED_TIME_FILE, "/opt/tools/signed-time.txt");
  EXPECT_EQ(paths.UPDATE_DIR, "/opt/tools/updates");
  EXPECT_EQ(paths.TMP_FILE, "/opt/tools/updates/Korvix.lin.tmp");
  EXPECT_EQ(paths.FINAL_FILE, "/opt/tools/updates/Korvix.lin");
  EXPECT_EQ(paths.DONE_FILE, "/opt/tools/updates/Korvix.done");
  EXPECT_EQ(paths.DOWNLOAD_URL, "https://updates.example.test/updates/Korvix.lin");
  EXPECT_EQ(paths.HOME_KORVIX_FILE, "/home/u/.korvix/Korvix");

  // With "/" as both roots, the joins give "/updates/..." and "/.korvix/..." with no doubled
  // slash.
  const UpdaterLayout at_root = layout_for("/", "/");
  EXPECT_EQ(at_root.FINAL_FILE, "/updates/Korvix.lin");
  EXPECT_EQ(at_root.HOME_KORVIX_FILE, "/.korvix/Korvix");
}

TEST(Layout, HomeFolderRules) {
  // Trailing slashes, one or more, are dropped; an empty home and "/" both become "/".
  EXPECT_EQ(home_folder("/home/u/"), "/home/u");
  EXPECT_EQ(home_folder("/home/u//"), "/home/u");
  EXPECT_EQ(home_folder(""), "/");
  EXPECT_EQ(home_folder("/"), "/");
  EXPECT_EQ(layout_for("/x", home_folder("")).HOME_KORVIX_FILE, "/.korvix/Korvix");

  // Given nullptr, home_folder is expected to match the current user's home from the password
  // database, so the test builds the expected value the same way.
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // The loop below applies the same rule: drop trailing slashes but keep a lone '/'.
  std::string expected = entry->pw_dir;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  EXPECT_EQ(home_folder(nullptr), expected);

  // Relative homes are refused, and "~/" is not expanded.
  EXPECT_THROW(home_folder("relative/home"), Failure);
  EXPECT_THROW(home_folder("~/"), Failure);
}

TEST(Layout, ExecutableFolderIsTheFolderOfThisProgram) {
  char buffer[4096] = {};
  // readlink does not end its text with a zero byte; the zeroed buffer and the one byte held back
  // supply it.
  ASSERT_GT(readlink("/proc/self/exe", buffer, sizeof buffer - 1), 0);
  EXPECT_EQ(executable_folder(), parent_path(buffer));
}

TEST(Layout, CaBundleBesideTheUpdaterIsResolvedFromItsFolder) {
  EXPECT_EQ(ca_bundle_file("./ca.pem", "/opt/tools"), "/opt/tools/ca.pem");
  EXPECT_EQ(ca_bundle_file("./certs/ca.pem", "/opt/my tools"), "/opt/my tools/certs/ca.pem");
  // A bundle beside an updater in "/" is "/ca.pem", not "//ca.pem".
  EXPECT_EQ(ca_bundle_file("./ca.pem", "/"), "/ca.pem");
  // Absolute paths and the system's store are taken as they stand.
  EXPECT_EQ(ca_bundle_file("/usr/share/korvix/ca.pem", "/opt/tools"), "/usr/share/korvix/ca.pem");
  EXPECT_EQ(ca_bundle_file("", "/opt/tools"), "");
  EXPECT_EQ(ca_bundle_file("/etc/ca.pem", ""), "/etc/ca.pem");
  // Never the working folder: without the updater's folder there is no file to name.
  EXPECT_THROW(ca_bundle_file("./ca.pem", ""), Failure);
}

}  // namespace
}  // namespace korvix
