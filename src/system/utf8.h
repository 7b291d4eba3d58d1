#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvix {

// One code point decoded from UTF-8 and the number of bytes it took.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the code point that starts at `pos`, strictly: a truncated sequence, a stray
// continuation byte, an overlong form, an encoded surrogate or a value above U+10FFFF gives nothing.
std::optional<CodePoint> decode_code_point(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 form of `value` to `out`.
void append_utf8(std::string& out, char32_t value);

// Returns `bytes` unchanged when they are valid UTF-8; otherwise fails, naming the offset of the
// first invalid sequence.
std::string require_valid_utf8(std::string_view bytes);

// Returns `bytes` with every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as Unicode recommends). Never fails.
std::string repair_utf8(std::string_view bytes);

// Turns CR LF and lone CR into LF.
std::string normalise_line_ends(std::string_view text);

}  // namespace korvix
