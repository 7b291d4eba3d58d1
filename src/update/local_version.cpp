/*
 * Reads and writes the version recorded in LOCAL_VER_FILE; read_local_version hands the file's
 * contents to parse_local_version.
 */
#include "update/local_version.h"

#include <fcntl.h>

#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/trim.h"
#include "layout/updater_layout.h"
#include "system/utf8.h"

namespace korvix {

std::string parse_local_version(std::string_view contents) {
  return trim(normalise_line_ends(require_valid_utf8(contents)));
}

std::string read_local_version() {
  const std::string& path = layout().LOCAL_VER_FILE;
  const auto contents = read_file_if_exists(path);
  if (!contents) return "0.0.0";
  try {
    return parse_local_version(*contents);
  } catch (const Failure& failure) {
    // The parse failure's text gets the path in front of it, and its kind becomes system whatever
    // it was.
    throw Failure(FailureKind::system, path + " is " + failure.what());
  }
}

void write_local_version(std::string_view version) {
  const std::string& path = layout().LOCAL_VER_FILE;
  // Creates a missing file and truncates an existing one, so a shorter version leaves no old
  // trailing bytes.
  Fd file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, "cannot open for writing");
  write_all(file.get(), trim(version) + "\n", path);
  close_file(file, path);
}

}  // namespace korvix
