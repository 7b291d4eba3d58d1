#include "korvix_updater.h"

#include "layout/failure.h"
#include "layout/file_system.h"
#include "layout/log.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "update/local_version.h"
#include "update/resume.h"

namespace korvix {

int run_update() {
  set_layout(derive_layout());
  const UpdaterLayout& paths = layout();

  try {
    create_directories(paths.UPDATE_DIR);
  } catch (const Failure& failure) {
    log("Failed to create updates dir:", failure);
    return 1;
  }
  // Runs started together would otherwise interleave their downloads, renames and copies in the
  // staging folder; the lock serialises them, so each run sees what the last one left.
  const Fd staging_lock = lock_folder(paths.UPDATE_DIR);

  process_pending_update();

  std::string local;
  RemoteMeta remote;
  try {
    local = read_local_version();
    remote = get_remote_meta();
  } catch (const Failure& failure) {
    log("Failed to read version info:", failure);
    return 0;
  }

  log("Local version:", local, " Remote version:", remote.version);
  if (local == remote.version) {
    log("Already up-to-date. Nothing to do.");
    if (RESUME_DOWNLOADS) {
      // Bytes kept of a build that is no longer announced are of no use.
      try {
        forget_kept_download();
      } catch (const Failure&) {
        // Removed by the run that next wants a build.
      }
    }
    return 0;
  }
  stage_new_build(remote);
  return 0;
}

}  // namespace korvix
