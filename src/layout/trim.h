#pragma once

#include <string>
#include <string_view>

namespace korvix {

// Removes from both ends of UTF-8 text the white-space characters U+0009..U+000D,
// U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. The byte-order mark U+FEFF is not one of them. Bytes that are not valid UTF-8 count as
// text, never as white space.
std::string trim(std::string_view text);

}  // namespace korvix
