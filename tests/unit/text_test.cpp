/*
 * Checks the text helpers. It covers which code points trim strips from the ends and how
 * require_valid_utf8 refuses ill-formed UTF-8 and names the offset. It also covers how repair_utf8
 * substitutes replacement marks and how normalise_line_ends makes every line end a line feed.
 * Inputs with non-ASCII code points are built by encoding single code points with append_utf8.
 */
#include <gtest/gtest.h>

#include "layout/failure.h"
#include "layout/trim.h"
#include "layout/utf8.h"

namespace korvix {
namespace {

// Encodes one code point as UTF-8, so the tables can list code points rather than bytes.
std::string utf8(char32_t value) {
  std::string out;
  append_utf8(out, value);
  return out;
}

TEST(Trim, RemovesExactlyTheWhiteSpaceSet) {
  const char32_t trimmed[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                              0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t space : trimmed) {
    // One mark before and two after show that trim strips repeated marks, not just one. The hex
    // code point in the message names the failing entry.
    EXPECT_EQ(trim(utf8(space) + "4.8" + utf8(space) + utf8(space)), "4.8") << std::hex << static_cast<unsigned>(space);
  }
  // Each kept value sits next to a trimmed one or range, such as 0x08 and 0x0E around 0x09 to
  // 0x0D, or 0x84 and 0x86 around 0x85, so an off-by-one range is caught.
  const char32_t kept[] = {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0x1FFF, 0x200B, 0x180E, 0xFEFF, 0x3001};
  for (const char32_t other : kept) {
    EXPECT_EQ(trim(utf8(other) + "x" + utf8(other)), utf8(other) + "x" + utf8(other)) << std::hex << static_cast<unsigned>(other);
  }
}

TEST(Trim, KeepsInnerSpaceAndInvalidBytes) {
  EXPECT_EQ(trim("  a b\n c \t"), "a b\n c");
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim(" \x80\xa0"), "\x80\xa0");  // a stray continuation byte is not U+00A0
  // Input made only of trimmed marks becomes empty.
  EXPECT_EQ(trim(" \n\t "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Utf8, StrictDecodingRejectsEveryIllFormedSequence) {
  const char* invalid[] = {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xed\xa0\x80",
                           "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82", "\x80", "a\xc3(",
                           "\xf8\x88\x80\x80\x80"};
  for (const char* bytes : invalid) {
    // Every listed sequence must throw Failure rather than pass through or be repaired.
    EXPECT_THROW(require_valid_utf8(bytes), Failure) << bytes;
  }
  const std::string valid = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf";
  EXPECT_EQ(require_valid_utf8(valid), valid);
}

TEST(Utf8, StrictFailureNamesTheOffset) {
  try {
    // "4.8" fills bytes 0 to 2, so the bad byte is at offset 3.
    require_valid_utf8("4.8\xff");
    FAIL();
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "not valid UTF-8: invalid byte sequence at offset 3");
  }
}

TEST(Utf8, LenientDecodingReplacesMaximalSubparts) {
  const std::string fffd = "\xef\xbf\xbd";
  // The literal is split so the \xff escape stops there instead of taking b as another hex digit.
  EXPECT_EQ(repair_utf8("a\xff" "b"), "a" + fffd + "b");
  EXPECT_EQ(repair_utf8("\xe2\x82"), fffd);                  // one truncated sequence
  EXPECT_EQ(repair_utf8("\xc0\xaf"), fffd + fffd);           // overlong: two bytes, two marks
  EXPECT_EQ(repair_utf8("\xed\xa0\x80"), fffd + fffd + fffd);  // surrogate
  EXPECT_EQ(repair_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(Utf8, LineEndsBecomeLineFeeds) {
  // Tracing the tail "c\n\r\n\rd": the LF stays, the CRLF becomes one LF and the lone CR becomes
  // another, giving three line feeds before d.
  EXPECT_EQ(normalise_line_ends("a\r\nb\rc\n\r\n\rd"), "a\nb\nc\n\n\nd");
}

}  // namespace
}  // namespace korvix
