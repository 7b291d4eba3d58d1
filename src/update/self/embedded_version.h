#pragma once

#include <optional>
#include <string>

namespace korvix {

// The updater version embedded in the executable at `path` (its version note, see
// update/self/version_note.h), or nothing for a file that is not ELF or holds no such note. Notes
// whose segment or entries are cut short or overrun their segment, and a version note that is
// empty or not ended by a NUL byte, are failures naming the path.
std::optional<std::string> read_embedded_version(const std::string& path);

}  // namespace korvix
