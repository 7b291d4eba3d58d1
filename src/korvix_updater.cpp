#include "korvix_updater.h"

#include <chrono>
#include <optional>

#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/log.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "status/outcome.h"
#include "status/status_record.h"
#include "update/local_version.h"
#include "update/self/qualification.h"
#include "update/self/self_update.h"
#include "update/transfer/resume.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

// How long a run waits for the lock of another: two request time-outs (30 s), far more than a run
// that finds nothing to do or installs a staged build takes (well under a second, and the
// stopper's 3 seconds when the application runs).
long lock_wait_seconds() { return 2 * REQUEST_TIMEOUT; }

}  // namespace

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
  // staging folder; the lock serialises them, so each run sees what the last one left. A run
  // that finds it held waits long enough for a run that is only checking or installing to end,
  // then leaves the work to the one in progress (which ends by its own deadline).
  const std::optional<Fd> staging_lock = lock_folder(paths.UPDATE_DIR, std::chrono::seconds(lock_wait_seconds()));
  if (!staging_lock) {
    log("Another korvix_updater run is in progress. Nothing to do.");
    return 0;
  }
  // Every handled end of the run from here on leaves its status record.
  const StatusRecordAtEnd status_record;

  process_pending_update();

  // The install above is local work bounded by the build's size; from here on the run talks to
  // the network, within a deadline derived from what it transfers.
  start_run_deadline();

  std::string local;
  RemoteMeta remote;
  try {
    local = read_local_version();
    remote = get_remote_meta();
  } catch (const Failure& failure) {
    log("Failed to read version info:", failure);
    note_failure(failure, FailureKind::system);
    return 0;
  }

  log("Local version:", local, " Remote version:", remote.version);
  note_check(local, remote.version);
  // A candidate build of the updater qualifies by an up-to-date check alone (update/self/
  // qualification.h): a release announced meanwhile is the real run's to download and draw for.
  const bool qualifying = qualifying_run();
  if (qualifying) {
    try {
      record_verified_key(remote);
    } catch (const Failure& failure) {
      log("Failed to read version info:", failure);
      note_failure(failure, FailureKind::system);
      return 0;
    }
    if (local != remote.version) {
      log(release_moved_line(local, remote.version));
      return 0;
    }
  }
  if (local == remote.version) {
    log(UP_TO_DATE_LINE);
    note_outcome(Outcome::up_to_date);
    if (RESUME_DOWNLOADS) {
      // Bytes kept of a build that is no longer announced are of no use.
      try {
        forget_kept_download();
      } catch (const Failure&) {
        // Removed by the run that next wants a build.
      }
    }
  } else {
    stage_new_build(remote);
  }
  // Last, so that the application's update never waits for the updater's own: a new updater
  // build announced by the verified manifest may replace this executable. An updater without a
  // key never replaces itself.
  if (!PUBLIC_KEYS.empty()) update_updater(remote);
  return 0;
}

}  // namespace korvix
