#pragma once

#include <string>
#include <string_view>

namespace korvix {

// `text` with the ASCII capitals A-Z made lower case; every other byte, letters outside ASCII
// included, stays as it is. For digests, header and charset names, and host names.
std::string ascii_lower(std::string_view text);

}  // namespace korvix
