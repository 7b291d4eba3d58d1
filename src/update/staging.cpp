#include "korvix_updater.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/log.h"
#include "layout/updater_layout.h"
#include "layout/settings.h"
#include "update/policy/build_platform.h"
#include "update/net/cache_keys.h"
#include "update/delta/delta_download.h"
#include "update/download.h"
#include "update/local_version.h"
#include "update/policy/metered.h"
#include "update/remote_meta.h"
#include "update/transfer/resumable_download.h"
#include "update/transfer/resume.h"
#include "update/sha256.h"
#include "status/outcome.h"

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
    throw Failure(FailureKind::disk, folder + " has " + std::to_string(free) + " bytes free, too few for the build's signed size of " +
                  std::to_string(size) + " bytes");
  }
}

// Downloads the build in full from `url` into TMP_FILE: with resumable downloads through the kept bytes
// (reporting each resumption), else in one request. Returns whether bytes kept from before were
// used.
Resumed download_build(const std::string& url, const UpdaterLayout& paths, const RemoteMeta& remote) {
  if (!RESUME_DOWNLOADS) {
    safe_download(url, paths.TMP_FILE, remote.size);
    return Resumed::no;
  }
  // What a delta left behind takes no room beside the kept bytes.
  remove_file(paths.TMP_FILE);
  const ResumeReports reports{
      .resuming = [](std::uint64_t from, std::uint64_t size) {
        log("Resuming the download at byte", from, "of", std::to_string(size) + ".");
      },
      .interrupted = [](std::uint64_t have, std::uint64_t size, int seconds, const Failure& why) {
        log("Download interrupted at byte", have, "of", std::to_string(size) + ", resuming in", seconds, "s:", why);
      },
  };
  return resumable_download(url, remote.sha256, paths.TMP_FILE, reports, remote.size);
}

// After a failed download, says what is kept of it for the next run.
void report_kept_bytes(const RemoteMeta& remote) {
  if (!RESUME_DOWNLOADS) return;
  std::optional<KeptBytes> kept;
  try {
    kept = kept_download_for(remote.sha256);
  } catch (const Failure&) {
    return;  // bytes that cannot even be looked at are not worth a line
  }
  if (kept) log("Kept", kept->have, "of", kept->record.size, "bytes; the next run resumes the download.");
}

// Whether `meta` names the version recorded locally; a record that cannot be read names none.
bool names_local_version(const RemoteMeta& meta) {
  try {
    return read_local_version() == meta.version;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

void stage_new_build(const RemoteMeta& announced) {
  const UpdaterLayout& paths = layout();
  // On a metered connection the run changes nothing and says so in place of the download line.
  if (METERED_WAIT && connection_is_metered()) {
    log("New version available: " + announced.version + ". The download waits for an unmetered connection.");
    note_outcome(Outcome::waiting_metered);
    return;
  }

  if (file_exists(paths.TMP_FILE)) {
    try {
      remove_file(paths.TMP_FILE);
    } catch (const Failure&) {
      // A stale download that cannot be removed is overwritten by the new one anyway.
    }
  }
  // Every handled failure from here to the move into place leaves no partial download behind.
  // The removal is not guarded: a download that cannot be removed ends the run unhandled. (No
  // owner object removes it on drop: a failure that ends the run must leave the files as they
  // stand.)
  const auto give_up = [&](std::string_view step, const Failure& failure) {
    log(step, failure);
    note_failure(failure, FailureKind::system);
    remove_file(paths.TMP_FILE);
  };
  RemoteMeta remote = announced;
  for (bool may_ask_the_server = true;; may_ask_the_server = false) {
    std::uint64_t kept_bytes = 0;
    if (RESUME_DOWNLOADS) {
      // Bytes kept for another build are of no use any more; those of this build need no room.
      try {
        if (const std::optional<KeptBytes> kept = kept_download_for(remote.sha256)) kept_bytes = kept->have;
      } catch (const Failure&) {
        // Bytes that cannot be removed are replaced by the next download that is kept.
      }
    }
    log("New version available: " + remote.version + ". Downloading from " + paths.DOWNLOAD_URL + " ...");
    if (remote.size) {
      try {
        require_free_space(paths.UPDATE_DIR, *remote.size - std::min(*remote.size, kept_bytes));
      } catch (const Failure& failure) {
        return give_up("Download failed:", failure);
      }
    }
    // The build is asked for under the digest it must have, so that no cache answers with another.
    const std::string url = url_naming_digest(paths.DOWNLOAD_URL, remote.sha256);
    // With delta updates the build is first assembled from the blocks the client has (bytes kept
    // from an earlier download of this build among them); anything short of a build whose digest
    // matches falls back to the full download, once, in this run, without a line of its own.
    const DeltaOutcome delta =
        DELTA_UPDATES ? delta_download(paths.DOWNLOAD_URL, remote.sha256, paths.TMP_FILE, remote.size,
                                       RESUME_DOWNLOADS ? std::vector{kept_file_path()} : std::vector<std::string>{})
                      : DeltaOutcome::not_available;
    bool download_in_full = delta == DeltaOutcome::not_available;
    // Only a file made partly of bytes from elsewhere (blocks of other files, or bytes kept from
    // before) earns a second try, a whole download: one that mismatches would mismatch again.
    bool reused = delta == DeltaOutcome::assembled;
    bool retried = false;
    std::string computed;
    // A build longer than the manifest's signed size: reported after the server is asked (below).
    std::optional<BuildLongerThanSigned> too_long;
    for (;;) {
      try {
        if (download_in_full) reused = download_build(url, paths, remote) == Resumed::yes;
      } catch (const BuildLongerThanSigned& failure) {
        too_long = failure;
        break;
      } catch (const Failure& failure) {
        give_up("Download failed:", failure);
        return report_kept_bytes(remote);
      }
      try {
        computed = sha256sum(paths.TMP_FILE);
      } catch (const Failure& failure) {
        return give_up("Failed to compute sha256:", failure);
      }
      if (computed == remote.sha256 || !reused || retried) break;
      download_in_full = true;
      retried = true;
      // The second try starts from nothing.
      if (RESUME_DOWNLOADS) forget_kept_download();
    }
    if (!too_long && computed == remote.sha256) break;
    // A cache may still hand out the manifest of a release whose build the server has since
    // replaced. The server's own manifest, asked for once past every cache, then names the build
    // to stage; when it names the same one, the mismatch (or the length) is real.
    std::optional<RemoteMeta> current;
    if (may_ask_the_server) {
      try {
        current = get_remote_meta(Caches::bypassed);
      } catch (const Failure&) {
        // A server that cannot be asked leaves the mismatch as it stands.
      }
    }
    if (!current || current->sha256 == remote.sha256) {
      if (too_long) {
        give_up("Download failed:", *too_long);
        return report_kept_bytes(remote);
      }
      log("SHA256 mismatch! expected:", remote.sha256, "got:", computed);
      note_failure(FailureKind::digest);
      remove_file(paths.TMP_FILE);
      return;
    }
    // The server names the version this client already has (staged or installed): nothing to do,
    // though the cache goes on announcing another.
    if (names_local_version(*current)) {
      remove_file(paths.TMP_FILE);
      log("Already up-to-date. Nothing to do.");
      note_outcome(Outcome::up_to_date);
      return;
    }
    remove_file(paths.TMP_FILE);
    remote = *current;
  }

  // A build that cannot run on this machine would leave no working application once installed.
  std::optional<std::string> cannot_run;
  try {
    if (PLATFORM_CHECK) cannot_run = why_build_cannot_run_here(paths.TMP_FILE);
  } catch (const Failure& failure) {
    note_failure(failure, FailureKind::platform);
    return give_up("Failed to check the downloaded build:", failure);
  }
  if (cannot_run) {
    log("Build " + remote.version + " cannot run here: " + *cannot_run + ". It is not staged.");
    note_failure(FailureKind::platform);
    remove_file(paths.TMP_FILE);
    return;
  }

  try {
    move_into_place(paths);
  } catch (const Failure& failure) {
    return give_up("Failed to move downloaded file into place:", failure);
  }
  if (RESUME_DOWNLOADS) {
    // Bytes kept for this build (a delta that used them as a seed) are of no use any more.
    try {
      forget_kept_download();
    } catch (const Failure&) {
      // Removed by the run that next wants another build.
    }
  }

  try {
    write_local_version(remote.version);
    log("Updated local version.txt ->", remote.version);
  } catch (const Failure& failure) {
    log("Failed to write local version file:", failure);
    note_failure(failure, FailureKind::system);
  }
  note_staged(remote.version);
  log("Download and verify complete. The updater will copy the file to ~/.korvix on the next run (or you can run it now to process).");
}

}  // namespace korvix
