/*
 * Trims white space from both ends of UTF-8 text by decoding whole code points, so a multi-byte
 * character is never cut in half.
 */
#include "layout/trim.h"

#include "system/utf8.h"

namespace korvix {

namespace {

bool is_trimmed_space(char32_t value) {
  return (value >= 0x09 && value <= 0x0D) || (value >= 0x1C && value <= 0x20) || value == 0x85 ||
         value == 0xA0 || value == 0x1680 || (value >= 0x2000 && value <= 0x200A) ||
         value == 0x2028 || value == 0x2029 || value == 0x202F || value == 0x205F ||
         value == 0x3000;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto code_point = decode_code_point(text, begin);
    // A byte that does not decode ends the scan, so it and everything after it are kept.
    if (!code_point || !is_trimmed_space(code_point->value)) break;
    begin += code_point->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most three continuation bytes to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto code_point = decode_code_point(text, start);
    // The step back must land on a code point that ends exactly at end; a stray continuation byte
    // or a truncated sequence stops the trim. For U+3000, encoded E3 80 80, start is end - 3.
    if (!code_point || start + code_point->length != end || !is_trimmed_space(code_point->value)) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace korvix
