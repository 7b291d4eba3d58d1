#include "korvix_updater.h"

#include "layout/failure.h"
#include "layout/file_system.h"
#include "layout/log.h"
#include "layout/updater_layout.h"
#include "layout/settings.h"
#include "update/build_platform.h"
#include "update/delta/delta_download.h"
#include "update/download.h"
#include "update/local_version.h"
#include "update/metered.h"
#include "update/sha256.h"

namespace korvix {

namespace {

// The two operations of the move into place stay separate: a rename that fails after the old
// pending build was removed leaves no pending build at all, never a wrong one.
void move_into_place(const UpdaterLayout& paths) {
  // The installer trusts whatever stands under the staged name, so the verified bytes must be on
  // disk before the file takes that name.
  sync_path(paths.TMP_FILE);
  if (file_exists(paths.FINAL_FILE)) remove_file(paths.FINAL_FILE);
  rename_file(paths.TMP_FILE, paths.FINAL_FILE);
  // The build already stands in place, so a folder that cannot be flushed is no reason to
  // report the move as failed.
  try {
    sync_path(paths.UPDATE_DIR);
  } catch (const Failure&) {
  }
}

// A build of signed size must fit into the staging folder before a byte of it is fetched.
void require_free_space(const std::string& folder, std::uint64_t size) {
  const std::uint64_t free = free_space(folder);
  if (free < size) {
    throw Failure(folder + " has " + std::to_string(free) + " bytes free, too few for the build's signed size of " +
                  std::to_string(size) + " bytes");
  }
}

}  // namespace

void stage_new_build(const RemoteMeta& remote) {
  const UpdaterLayout& paths = layout();
  // On a metered connection the run changes nothing and says so in place of the download line.
  if (METERED_WAIT && connection_is_metered()) {
    log("New version available: " + remote.version + ". The download waits for an unmetered connection.");
    return;
  }

  if (file_exists(paths.TMP_FILE)) {
    try {
      remove_file(paths.TMP_FILE);
    } catch (const Failure&) {
      // A stale download that cannot be removed is overwritten by the new one anyway.
    }
  }
  log("New version available: " + remote.version + ". Downloading from " + paths.DOWNLOAD_URL + " ...");

  // Every handled failure from here to the move into place leaves no partial download behind.
  // The removal is not guarded: a download that cannot be removed ends the run unhandled. (No
  // owner object removes it on drop: a failure that ends the run must leave the files as they
  // stand.)
  const auto give_up = [&](std::string_view step, const Failure& failure) {
    log(step, failure);
    remove_file(paths.TMP_FILE);
  };
  if (remote.size) {
    try {
      require_free_space(paths.UPDATE_DIR, *remote.size);
    } catch (const Failure& failure) {
      return give_up("Download failed:", failure);
    }
  }
  // With delta updates the build is first assembled from the blocks the client has; anything
  // short of a build whose digest matches falls back to the full download, once, in this run,
  // without a line of its own.
  const DeltaOutcome delta =
      DELTA_UPDATES ? delta_download(paths.DOWNLOAD_URL, paths.TMP_FILE, remote.size) : DeltaOutcome::not_available;
  bool download_in_full = delta == DeltaOutcome::not_available;
  // Only a file assembled from blocks earns a second try: a full download that mismatches would
  // mismatch again.
  bool may_retry_in_full = delta == DeltaOutcome::assembled;
  std::string computed;
  for (;;) {
    try {
      if (download_in_full) safe_download(paths.DOWNLOAD_URL, paths.TMP_FILE, remote.size);
    } catch (const Failure& failure) {
      return give_up("Download failed:", failure);
    }
    try {
      computed = sha256sum(paths.TMP_FILE);
    } catch (const Failure& failure) {
      return give_up("Failed to compute sha256:", failure);
    }
    if (computed == remote.sha256 || !may_retry_in_full) break;
    download_in_full = true;
    may_retry_in_full = false;
  }
  if (computed != remote.sha256) {
    log("SHA256 mismatch! expected:", remote.sha256, "got:", computed);
    remove_file(paths.TMP_FILE);
    return;
  }

  // A build that cannot run on this machine would leave no working application once installed.
  std::optional<std::string> cannot_run;
  try {
    if (PLATFORM_CHECK) cannot_run = why_build_cannot_run_here(paths.TMP_FILE);
  } catch (const Failure& failure) {
    return give_up("Failed to check the downloaded build:", failure);
  }
  if (cannot_run) {
    log("Build " + remote.version + " cannot run here: " + *cannot_run + ". It is not staged.");
    remove_file(paths.TMP_FILE);
    return;
  }

  try {
    move_into_place(paths);
  } catch (const Failure& failure) {
    return give_up("Failed to move downloaded file into place:", failure);
  }

  try {
    write_local_version(remote.version);
    log("Updated local version.txt ->", remote.version);
  } catch (const Failure& failure) {
    log("Failed to write local version file:", failure);
  }
  log("Download and verify complete. The updater will copy the file to ~/.korvix on the next run (or you can run it now to process).");
}

}  // namespace korvix
