/*
 * Checks the UTF-8 helpers. require_valid_utf8 must throw Failure on each listed ill-formed
 * sequence and name its byte offset. repair_utf8 puts U+FFFD in place of each maximal bad subpart,
 * and normalise_line_ends turns CRLF and lone CR into LF.
 */
#include <gtest/gtest.h>

#include "layout/failure.h"
#include "system/utf8.h"

namespace korvix {
namespace {

TEST(Utf8, RequireValidRejectsEveryIllFormedSequence) {
  const char* invalid[] = {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xed\xa0\x80",
                           "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82", "\x80", "a\xc3(",
                           "\xf8\x88\x80\x80\x80"};
  for (const char* bytes : invalid) {
    EXPECT_THROW(require_valid_utf8(bytes), Failure) << bytes;
  }
  const std::string valid = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf";
  // Valid input comes back unchanged, four-byte sequences included.
  EXPECT_EQ(require_valid_utf8(valid), valid);
}

TEST(Utf8, RequireValidNamesTheOffset) {
  try {
    // The offset counts bytes: "4.8" fills 0 to 2, so the 0xff is at 3.
    require_valid_utf8("4.8\xff");
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "not valid UTF-8: invalid byte sequence at offset 3");
  }
}

TEST(Utf8, RepairReplacesMaximalSubparts) {
  const std::string fffd = "\xef\xbf\xbd";
  // Splitting the literal keeps b from being read as a further hex digit of \xff.
  EXPECT_EQ(repair_utf8("a\xff" "b"), "a" + fffd + "b");
  EXPECT_EQ(repair_utf8("\xe2\x82"), fffd);                  // one truncated sequence
  EXPECT_EQ(repair_utf8("\xc0\xaf"), fffd + fffd);           // overlong: two bytes, two marks
  EXPECT_EQ(repair_utf8("\xed\xa0\x80"), fffd + fffd + fffd);  // surrogate
  EXPECT_EQ(repair_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(Utf8, LineEndsBecomeLineFeeds) {
  // In "c\n\r\n\rd" the LF, the CRLF and the lone CR each give one LF, so three precede d.
  EXPECT_EQ(normalise_line_ends("a\r\nb\rc\n\r\n\rd"), "a\nb\nc\n\n\nd");
}

}  // namespace
}  // namespace korvix
