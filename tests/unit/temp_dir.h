/*
 * Gives each test a private folder, made by mkdtemp in SetUp and deleted with all its contents in
 * TearDown. path names files under dir_, and write, read and mode_of act on those names.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layout/paths.h"

namespace korvix::testing {

// A temporary folder of its own for each test, removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "updater-unit-XXXXXX";
    // mkdtemp fills in the XXXXXX of the buffer in place, so pattern then holds the created
    // folder's name. If it fails, ASSERT ends SetUp before dir_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return join_path(dir_, name); }

  static void write(const std::string& file, std::string_view contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  static std::string read(const std::string& file) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
  // The names in the test's folder, hidden ones included, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // The names are sorted because directory_iterator gives no set order.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    // A failed stat is reported without stopping the test and gives 0.
    return info.st_mode & 07777;
  }

  std::string dir_;
};

}  // namespace korvix::testing
