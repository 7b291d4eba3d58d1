/*
 * Checks that trim strips exactly the listed white-space code points from both ends, repeats
 * included. It also checks that trim keeps inner white space, neighbouring code points and bytes
 * that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "layout/trim.h"
#include "system/utf8.h"

namespace korvix {
namespace {

// Builds each test input from one code point through append_utf8, so the tables stay in code
// points.
std::string utf8(char32_t value) {
  std::string out;
  append_utf8(out, value);
  return out;
}

TEST(Trim, RemovesExactlyTheWhiteSpaceSet) {
  const char32_t trimmed[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                              0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t space : trimmed) {
    EXPECT_EQ(trim(utf8(space) + "4.8" + utf8(space) + utf8(space)), "4.8") << std::hex << static_cast<unsigned>(space);
  }
  const char32_t kept[] = {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0x1FFF, 0x200B, 0x180E, 0xFEFF, 0x3001};
  for (const char32_t other : kept) {
    EXPECT_EQ(trim(utf8(other) + "x" + utf8(other)), utf8(other) + "x" + utf8(other)) << std::hex << static_cast<unsigned>(other);
  }
}

TEST(Trim, KeepsInnerSpaceAndInvalidBytes) {
  EXPECT_EQ(trim("  a b\n c \t"), "a b\n c");
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim(" \x80\xa0"), "\x80\xa0");  // a stray continuation byte is not U+00A0
  EXPECT_EQ(trim(" \n\t "), "");
  EXPECT_EQ(trim(""), "");
}

}  // namespace
}  // namespace korvix
