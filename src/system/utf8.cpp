/*
 * Decodes UTF-8 strictly, one code point at a time, using a rule per lead byte for the sequence
 * length and the allowed range of the second byte. require_valid_utf8 walks the input with the
 * decoder and fails at the first rejected sequence. repair_utf8 keeps each decoded sequence and
 * replaces each rejected one with U+FFFD, skipping what invalid_length measures.
 */
#include "system/utf8.h"

#include "layout/failure.h"

namespace korvix {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The valid range of the second byte of a sequence depends on its lead byte: this is what rules
// out overlong forms, surrogates and values past U+10FFFF.
struct LeadRule {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

std::optional<LeadRule> lead_rule(unsigned char lead) {
  // C0 and C1 are absent because they could only start overlong two-byte forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return LeadRule{2, 0x80, 0xBF};
  if (lead == 0xE0) return LeadRule{3, 0xA0, 0xBF};
  // Checked before the E1 to EF range, which also contains ED: a second byte past 9F would encode
  // the surrogates U+D800 to U+DFFF.
  if (lead == 0xED) return LeadRule{3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return LeadRule{3, 0x80, 0xBF};
  // Starting F0 at 90 rules out overlong four-byte forms, and ending F4 at 8F keeps values at or
  // below U+10FFFF; F5 and above give nothing.
  if (lead == 0xF0) return LeadRule{4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return LeadRule{4, 0x80, 0xBF};
  if (lead == 0xF4) return LeadRule{4, 0x80, 0x8F};
  return std::nullopt;
}

// Length of the maximal subpart of an ill-formed sequence at `pos`: at least one byte.
std::size_t invalid_length(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  const auto rule = lead_rule(lead);
  if (!rule) return 1;
  std::size_t length = 1;
  while (length < rule->length && pos + length < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[pos + length]);
    const bool fits = length == 1 ? (byte >= rule->second_min && byte <= rule->second_max)
                                  : is_continuation(byte);
    if (!fits) break;
    ++length;
  }
  return length;
}

}  // namespace

std::optional<CodePoint> decode_code_point(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return CodePoint{lead, 1};
  const auto rule = lead_rule(lead);
  // A sequence cut off by the end of the input is rejected before any byte past the end is read.
  if (!rule || pos + rule->length > bytes.size()) return std::nullopt;
  const auto second = static_cast<unsigned char>(bytes[pos + 1]);
  if (second < rule->second_min || second > rule->second_max) return std::nullopt;
  // The lead keeps its low 7 minus length bits: for length 2 the mask is 0x1F, so lead C3 gives 3,
  // and second byte A9 then makes (3 << 6) | 0x29 = 0xE9.
  char32_t value = lead & (0xFF >> (rule->length + 1));
  for (std::size_t i = 1; i < rule->length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    if (!is_continuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  return CodePoint{value, rule->length};
}

void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

std::string require_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto code_point = decode_code_point(bytes, pos);
    if (!code_point) {
      throw Failure("not valid UTF-8: invalid byte sequence at offset " + std::to_string(pos));
    }
    pos += code_point->length;
  }
  return std::string(bytes);
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const auto code_point = decode_code_point(bytes, pos)) {
      out.append(bytes.substr(pos, code_point->length));
      pos += code_point->length;
    } else {
      append_utf8(out, U'\uFFFD');
      // For example, E2 82 followed by 'A' starts validly but breaks at the third byte, so both
      // bytes become one U+FFFD and decoding resumes at 'A'.
      pos += invalid_length(bytes, pos);
    }
  }
  return out;
}

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A CR followed by LF becomes a single LF because the LF is skipped; a lone CR, even at the
      // very end, also becomes LF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace korvix
