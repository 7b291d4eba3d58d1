#pragma once

#include <string>

namespace korvix {

// Fetches `url` as a stream and writes its body to `dest`, created or truncated, in pieces of at
// most 8192 bytes in order, and closes it. Writing to disk is started as the body arrives; the
// caller flushes the file before it relies on it. A failing status is raised before `dest` is
// touched.
void safe_download(const std::string& url, const std::string& dest);

}  // namespace korvix
