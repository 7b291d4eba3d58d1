#include "korvix_updater.h"

#include <sys/stat.h>

#include <cerrno>

#include "install/file_copy.h"
#include "install/stopper.h"
#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/log.h"
#include "layout/paths.h"
#include "layout/updater_layout.h"
#include "status/outcome.h"

namespace korvix {

namespace {

void add_execute_permission(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw system_failure("cannot read the mode of " + path, errno);
  if (::chmod(path.c_str(), (info.st_mode & 07777) | 0111) != 0) {
    throw system_failure("cannot change the mode of " + path, errno);
  }
}

}  // namespace

void process_pending_update() {
  const UpdaterLayout& paths = layout();
  if (!file_exists(paths.FINAL_FILE)) {
    log("No pending updates to process.");
    return;
  }
  kill_korvix_if_running();
  // Outside the guard on purpose: an application folder that cannot be created (a file named
  // .korvix, a home folder that cannot be written) is not a failed installation to report and
  // retry, but a broken home folder that ends the run.
  create_directories(parent_path(paths.HOME_KORVIX_FILE));
  try {
    copy_file_replacing(paths.FINAL_FILE, paths.HOME_KORVIX_FILE);
    log("Copied", paths.FINAL_FILE, "->", paths.HOME_KORVIX_FILE);
    add_execute_permission(paths.HOME_KORVIX_FILE);
    log("Set execute permission for", paths.HOME_KORVIX_FILE);
    // The build stays pending until this rename, so any failure before it repeats the whole
    // installation on the next run.
    rename_file(paths.FINAL_FILE, paths.DONE_FILE);
    log("Renamed", paths.FINAL_FILE, "->", paths.DONE_FILE);
    note_installed();
  } catch (const Failure& failure) {
    log("Error while processing pending update:", failure);
    note_install_failure(failure);
  }
}

}  // namespace korvix
