/*
 * Tests charset_of, which finds the charset parameter whatever its case and removes quotes, giving
 * empty text when there is none. It also tests decode_text, which turns text into UTF-8 and puts
 * U+FFFD for bytes it cannot decode, so an unknown or odd charset falls back to UTF-8.
 */
#include <gtest/gtest.h>

#include "update/net/charset.h"

namespace korvix {
namespace {

TEST(Charset, TakesTheCharsetParameter) {
  EXPECT_EQ(charset_of("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_of("text/plain;format=flowed; CHARSET=\"utf-16\""), "utf-16");
  EXPECT_EQ(charset_of("text/plain"), "");
  EXPECT_EQ(charset_of(""), "");
}

TEST(Charset, DecodesToUtf8AndNeverFails) {
  EXPECT_EQ(decode_text("caf\xe9", "iso-8859-1"), "caf\xc3\xa9");
  // The FF FE byte-order mark sets little-endian and is dropped from the result.
  EXPECT_EQ(decode_text(std::string("\xff\xfe" "4\0.\0", 6), "UTF-16"), "4.");
  EXPECT_EQ(decode_text("4.8\xff", ""), "4.8\xef\xbf\xbd");
  EXPECT_EQ(decode_text("4.8\xff", "no-such-charset"), "4.8\xef\xbf\xbd");
  EXPECT_EQ(decode_text("4.8\xff", "ascii//TRANSLIT"), "4.8\xef\xbf\xbd");  // taken as UTF-8
  EXPECT_EQ(decode_text("a\x80" "b", "us-ascii"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(decode_text(std::string("4\0", 2), "utf-16le") , "4");
  // A lone odd byte left at the end becomes one replacement character.
  EXPECT_EQ(decode_text(std::string("4\0\0", 3), "utf-16le"), "4\xef\xbf\xbd");  // incomplete at the end
}

}  // namespace
}  // namespace korvix
