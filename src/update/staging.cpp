#include "korvix_updater.h"

#include <cstdint>
#include <optional>

#include "layout/failure.h"
#include "layout/file_system.h"
#include "layout/log.h"
#include "layout/updater_layout.h"
#include "layout/settings.h"
#include "update/delta/delta_download.h"
#include "update/download.h"
#include "update/local_version.h"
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

// The build's size as known before its download from a trusted source, which bounds the run's
// deadline for a body that announces no length. The manifest carries no size (yet): none.
std::optional<std::uint64_t> known_build_size(const RemoteMeta&) { return std::nullopt; }

}  // namespace

void stage_new_build(const RemoteMeta& remote) {
  const UpdaterLayout& paths = layout();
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
  // With delta updates the build is first assembled from the blocks the client has; anything
  // short of a build whose digest matches falls back to the full download, once, in this run,
  // without a line of its own.
  const DeltaOutcome delta =
      DELTA_UPDATES ? delta_download(paths.DOWNLOAD_URL, paths.TMP_FILE) : DeltaOutcome::not_available;
  bool download_in_full = delta == DeltaOutcome::not_available;
  // Only a file assembled from blocks earns a second try: a full download that mismatches would
  // mismatch again.
  bool may_retry_in_full = delta == DeltaOutcome::assembled;
  std::string computed;
  for (;;) {
    try {
      if (download_in_full) safe_download(paths.DOWNLOAD_URL, paths.TMP_FILE, known_build_size(remote));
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
