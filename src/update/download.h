#pragma once

#include <string>

namespace korvix {

// Fetches `url` as a stream and writes its body to `dest`, created or truncated, and closes it.
// The body is read in pieces of at most 8192 bytes, gathered into larger writes in order; writing
// to disk is started as the body arrives, and the caller flushes the file before it relies on it.
// Safe in that it never takes a failure for the end of the body: a failing status is raised
// before `dest` is touched, and a body cut short, a stall or a write that fails is raised too.
// Trusting the file is the caller's part: it checks the digest, then renames the file into place.
void safe_download(const std::string& url, const std::string& dest);

}  // namespace korvix
