#include "korvix_updater.h"

#include <optional>

#include "install/file_copy.h"
#include "install/stopper.h"
#include "layout/failure.h"
#include "layout/log.h"
#include "layout/paths.h"
#include "layout/updater_layout.h"
#include "status/outcome.h"
#include "system/file_system.h"

namespace korvix {

void process_pending_update() {
  const UpdaterLayout& paths = layout();
  if (!file_exists(paths.FINAL_FILE)) {
    log("No pending updates to process.");
    return;
  }
  // Outside the guard on purpose: an application folder that cannot be created (a file named
  // .korvix, a home folder that cannot be written) is not a failed installation to report and
  // retry, but a broken home folder that ends the run. It comes first, before the application is
  // stopped: the copy is written in that folder.
  create_directories(parent_path(paths.HOME_KORVIX_FILE));

  // The application is stopped only for a build that can go in: the copy is written whole beside
  // the executable and flushed, and the staged build shown free to be marked installed, before any
  // process is signalled. A run that fails here (a full disk, say) repeats every few hours, and
  // must not stop the application each time for nothing.
  std::optional<PreparedCopy> copy;
  try {
    check_renamable(paths.FINAL_FILE, paths.DONE_FILE);
    copy.emplace(prepare_copy(paths.FINAL_FILE, paths.HOME_KORVIX_FILE));
  } catch (const Failure& failure) {
    log("Error while processing pending update:", failure);
    note_install_failure(failure);
    return;
  }

  kill_korvix_if_running();
  try {
    put_in_place(*copy);
    log("Copied", paths.FINAL_FILE, "->", paths.HOME_KORVIX_FILE);
    // The copy took its mode, the staged build's bits with execute permission for everyone,
    // before it was flushed and renamed: nothing is left to fail here once the application is
    // stopped.
    log("Set execute permission for", paths.HOME_KORVIX_FILE);
    // The build stays pending until this rename, so any failure before it repeats the whole
    // installation on the next run.
    rename_file(paths.FINAL_FILE, paths.DONE_FILE);
    log("Renamed", paths.FINAL_FILE, "->", paths.DONE_FILE);
    note_installed();
  } catch (const Failure& failure) {
    log("Error while processing pending update:", failure);
    note_install_failure(failure);
    return;
  }
  // A power cut that lost the rename would install the build again, stopping the application
  // once more; a folder that cannot be flushed changes nothing that already happened.
  try {
    sync_path(paths.UPDATE_DIR);
  } catch (const Failure&) {
  }
}

}  // namespace korvix
