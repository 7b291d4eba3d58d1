#pragma once

#include <string>
#include <string_view>

namespace korvix {

// The charset parameter of a Content-Type header value, or "" when it names none.
std::string charset_of(std::string_view content_type);

// Decodes `bytes` from `charset` to UTF-8. An empty, unknown or implausible charset name is taken
// as UTF-8; bytes that cannot be decoded become U+FFFD. Never fails.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace korvix
