#include <gtest/gtest.h>

#include <sys/stat.h>

#include "system/file_system.h"
#include "layout/updater_layout.h"
#include "temp_dir.h"
#include "update/transfer/resume.h"

namespace korvix {
namespace {

const std::string DIGEST(64, 'a');
const KeptDownload RECORD{DIGEST, 1000, "\"etag-1\""};

class ResumeTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    set_layout(layout_for(dir_, dir_));
    create_directories(layout().UPDATE_DIR);
  }
  static bool there(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
  }
};

TEST(KeptRecord, FormatsAndParsesBack) {
  const std::string text = format_kept_record(RECORD);
  EXPECT_EQ(text, "korvix-kept-download 1\nsha256 " + DIGEST + "\nsize 1000\nvalidator \"etag-1\"\n");
  const auto parsed = parse_kept_record(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sha256, DIGEST);
  EXPECT_EQ(parsed->size, 1000u);
  EXPECT_EQ(parsed->validator, "\"etag-1\"");
  const auto dated = parse_kept_record(format_kept_record({DIGEST, 5, "Tue, 15 Dec 2026 10:00:00 GMT"}));
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->validator, "Tue, 15 Dec 2026 10:00:00 GMT");
}

TEST(KeptRecord, AnythingElseIsNoRecord) {
  const std::string good = format_kept_record(RECORD);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::string> cases = {
      "",
      good.substr(0, good.size() - 1),          // the last line unfinished
      good + "more\n",                          // a line too many
      replaced("download 1", "download 2"),     // another format
      replaced("sha256 a", "sha256 A"),         // the digest in capitals
      replaced("sha256 " + DIGEST, "sha256 abc"),
      replaced("size 1000", "size 0"),
      replaced("size 1000", "size 01000"),
      replaced("size 1000", "size -1"),
      replaced("size 1000", "size 99999999999999999999999"),
      replaced("size 1000", "size 1000 "),
      replaced("validator \"etag-1\"", "validator "),
      replaced("\"etag-1\"", "\"a\rb\""),
      replaced("size", "length"),
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_kept_record(text)) << text;
}

TEST(KeptRecord, ValidatorsFitForAHeader) {
  EXPECT_TRUE(usable_validator("\"5f3c-8a1\""));
  EXPECT_TRUE(usable_validator(std::string(256, 'x')));
  EXPECT_FALSE(usable_validator(""));
  EXPECT_FALSE(usable_validator(std::string(257, 'x')));
  EXPECT_FALSE(usable_validator("\"a\nIf-None-Match: x\""));
  EXPECT_FALSE(usable_validator("\"\xc3\xa9\""));
}

TEST_F(ResumeTest, KeptBytesOfTheBuildAreFound) {
  write_kept_record(RECORD);
  write(kept_file_path(), std::string(300, 'b'));
  const auto kept = kept_download_for(DIGEST);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->have, 300u);
  EXPECT_EQ(kept->record.validator, RECORD.validator);
  EXPECT_TRUE(there(kept_file_path()));
}

TEST_F(ResumeTest, WhatDoesNotBelongToTheBuildIsRemoved) {
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::optional<std::size_t> bytes;
  };
  const std::vector<Case> cases = {
      {"another digest", format_kept_record({std::string(64, 'c'), 1000, "\"e\""}), 300},
      {"bytes without a record", std::nullopt, 300},
      {"a record without bytes", format_kept_record(RECORD), std::nullopt},
      {"no bytes at all", format_kept_record(RECORD), 0},
      {"bytes past the size", format_kept_record(RECORD), 1001},
      {"a record that is not one", std::string("korvix-kept-download 1\n"), 300},
  };
  for (const Case& c : cases) {
    if (c.record) write(kept_record_path(), *c.record);
    if (c.bytes) write(kept_file_path(), std::string(*c.bytes, 'b'));
    EXPECT_FALSE(kept_download_for(DIGEST)) << c.name;
    EXPECT_FALSE(there(kept_file_path())) << c.name;
    EXPECT_FALSE(there(kept_record_path())) << c.name;
  }
}

}  // namespace
}  // namespace korvix
