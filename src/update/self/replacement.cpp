#include "update/self/replacement.h"

#include <unistd.h>

#include <cerrno>

#include "install/file_copy.h"
#include "layout/failure.h"
#include "layout/paths.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"

namespace korvix {

namespace {

// Links `from` to `to` through a name of its own, so that `to` is replaced whole; on a file
// system without hard links (or a link count at its limit), copies it there instead.
void keep_as(const std::string& from, const std::string& to) {
  const std::string link_name = to + ".new";  // removed by the next run when a kill leaves it
  remove_file(link_name);
  if (::link(from.c_str(), link_name.c_str()) == 0) {
    rename_file(link_name, to);
    return;
  }
  const int error = errno;
  if (error != EPERM && error != EXDEV && error != EMLINK && error != EOPNOTSUPP) {
    throw system_failure("cannot link " + from + " to " + link_name, error);
  }
  copy_file_replacing(from, to);
}

}  // namespace

void replace_updater(const std::string& candidate) {
  const UpdaterLayout& paths = layout();
  sync_path(candidate);
  keep_as(paths.UPDATER_FILE, paths.PREVIOUS_UPDATER_FILE);
  rename_file(candidate, paths.UPDATER_FILE);
  // The new build already stands in place; a folder that cannot be flushed changes nothing.
  try {
    sync_path(paths.LOCAL_DIR);
  } catch (const Failure&) {
  }
}

}  // namespace korvix
