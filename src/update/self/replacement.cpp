#include "update/self/replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/file_copy.h"
#include "layout/failure.h"
#include "layout/paths.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "system/temporary_file.h"
#include "update/sha256.h"

namespace korvix {

namespace {

// The name under which the running build waits for the new one to stand.
std::string kept_name() { return layout().PREVIOUS_UPDATER_FILE + ".new"; }

// Links `from` to the new name `to`; on a file system without hard links (or a link count at its
// limit), copies it there instead.
void keep_as(const std::string& from, const std::string& to) {
  remove_file(to);
  if (::link(from.c_str(), to.c_str()) == 0) return;
  const int error = errno;
  if (error != EPERM && error != EXDEV && error != EMLINK && error != EOPNOTSUPP) {
    throw system_failure("cannot link " + from + " to " + to, error);
  }
  copy_file_replacing(from, to);
}

// Whether `a` and `b` hold the same build: one file, or the same bytes.
bool same_build(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0) throw system_failure("cannot read the status of " + a, errno);
  if (::stat(b.c_str(), &second) != 0) throw system_failure("cannot read the status of " + b, errno);
  if (first.st_dev == second.st_dev && first.st_ino == second.st_ino) return true;
  return first.st_size == second.st_size && sha256sum(a) == sha256sum(b);
}

}  // namespace

void replace_updater(const std::string& candidate) {
  const UpdaterLayout& paths = layout();
  const std::string kept = kept_name();
  sync_path(candidate);
  keep_as(paths.UPDATER_FILE, kept);
  try {
    rename_file(candidate, paths.UPDATER_FILE);
  } catch (const Failure&) {
    try {
      remove_file(kept);
    } catch (const Failure&) {
      // Removed by the next run, which finds it the running build.
    }
    throw;
  }
  // The new build already stands in place: what fails from here on is finished by the next run.
  try {
    rename_file(kept, paths.PREVIOUS_UPDATER_FILE);
    sync_path(paths.LOCAL_DIR);
  } catch (const Failure&) {
  }
}

void finish_killed_replacement() {
  const UpdaterLayout& paths = layout();
  const std::string kept = kept_name();
  // Where links cannot be made, a kill during the copy leaves it beside its name.
  TemporaryFile::remove_leftovers_beside(kept);
  if (!file_exists(kept)) return;
  if (same_build(kept, paths.UPDATER_FILE)) {
    remove_file(kept);
  } else {
    rename_file(kept, paths.PREVIOUS_UPDATER_FILE);
  }
}

}  // namespace korvix
