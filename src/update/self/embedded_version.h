#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvix {

// The updater version embedded in the executable at `path` (its version note, see
// update/self/version_note.h), or nothing for a file that is not ELF or holds no such note. Notes
// whose segment or entries are cut short or overrun their segment, and a version note that is
// empty or not ended by a NUL byte, are failures naming the path.
std::optional<std::string> read_embedded_version(const std::string& path);

// The ids of the public keys that the executable at `path` trusts (its keys note, see
// update/self/version_note.h), as key_id_text writes them; none for a file without that note, or
// whose note is empty. A note that is not ended by a NUL byte, or whose text is not ids of 16
// upper-case hexadecimal digits separated by single blanks, is a failure naming the path, as are
// notes cut short.
std::vector<std::string> read_trusted_key_ids(const std::string& path);

}  // namespace korvix
