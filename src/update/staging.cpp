#include "korvix_updater.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "layout/failure.h"
#include "layout/log.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "status/outcome.h"
#include "system/file_system.h"
#include "update/build_sources.h"
#include "update/download.h"
#include "update/installed_build.h"
#include "update/local_version.h"
#include "update/patch/patch_download.h"
#include "update/policy/build_platform.h"
#include "update/policy/metered.h"
#include "update/policy/rollout.h"
#include "update/remote_meta.h"
#include "update/transfer/resume.h"

namespace korvix {

namespace {

// The build being staged: the manifest's, or the server's own when a cache announced another.
struct Staging {
  RemoteMeta build;
};

// What staging does after one of its steps: go on to the next, or end there (the step has said
// why).
enum class Next { go_on, end };

// One step of staging.
using Step = Next (*)(Staging& staging);

// Every handled failure from the download to the move into place leaves no partial download
// behind. The removal is not guarded: a download that cannot be removed ends the run unhandled.
// (No owner object removes it on drop: a failure that ends the run must leave the files as they
// stand.)
Next give_up(std::string_view step, const Failure& failure) {
  log(step, failure);
  note_failure(failure, FailureKind::system);
  remove_file(layout().TMP_FILE);
  return Next::end;
}

// A build of signed size must fit into the staging folder before a byte of it is fetched.
void require_free_space(const std::string& folder, std::uint64_t size) {
  const std::uint64_t free = free_space(folder);
  if (free < size) {
    throw Failure(FailureKind::disk, folder + " has " + std::to_string(free) + " bytes free, too few for the build's signed size of " +
                  std::to_string(size) + " bytes");
  }
}

// After a download that failed for `why`, says what is kept of it for the next run: after a
// write that found no room, even none, and that it is no more than before the run (see
// build_sources.cpp).
void report_kept_bytes(const RemoteMeta& remote, const Failure& why) {
  if (!RESUME_DOWNLOADS) return;
  std::optional<KeptBytes> kept;
  try {
    kept = kept_download_for(remote.sha256);
  } catch (const Failure&) {
    return;  // bytes that cannot even be looked at are not worth a line
  }
  if (lack_of_space(why)) {
    if (!kept) return log("Kept none of the download, as there is no room for it; the next run starts it again.");
    return log("Kept", kept->have, "of", kept->record.size,
               "bytes, no more than before this run, as there is no room for more; the next run resumes the download.");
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

// A build already installed needs no download: the run that installed it could not record its
// version (a read-only or full version.txt), and a download would stage it again, and the next
// run install it again, stopping the application, at every run.
Next record_installed_build(Staging& staging) {
  if (!announced_build_is_installed(staging.build)) return Next::go_on;
  try {
    write_local_version(staging.build.version);
    log("The installed build already is " + staging.build.version + "; recorded it in version.txt.");
  } catch (const Failure& failure) {
    log("Failed to record the installed build " + staging.build.version + " in version.txt:", failure);
    note_failure(failure, FailureKind::system);
  }
  note_already_installed(staging.build.version);
  return Next::end;
}

// A staged rollout that has not reached this install: the run changes nothing and says so in
// place of the download line, as on a metered connection (rollout.h). A seed that cannot be used
// is a fault of this machine's, recorded as a failure of the system.
Next wait_for_rollout_turn(Staging& staging) {
  const RemoteMeta& build = staging.build;
  const std::optional<RolloutWait> wait = rollout_wait(build.version, build.sha256, build.rollout, build.signed_at);
  if (!wait) return Next::go_on;
  log(wait->line);
  switch (wait->why) {
    case RolloutWait::Why::later: note_outcome(Outcome::waiting_rollout); break;
    case RolloutWait::Why::halted: note_outcome(Outcome::halted); break;
    case RolloutWait::Why::seed_unusable: note_failure(FailureKind::system); break;
  }
  return Next::end;
}

// On a metered connection the run changes nothing and says so in place of the download line.
Next wait_for_unmetered_connection(Staging& staging) {
  if (!METERED_WAIT || !connection_is_metered()) return Next::go_on;
  log("New version available: " + staging.build.version + ". The download waits for an unmetered connection.");
  note_outcome(Outcome::waiting_metered);
  return Next::end;
}

Next remove_stale_download(Staging&) {
  const UpdaterLayout& paths = layout();
  // And a patch's file, which takes room beside the download.
  for (const std::string& stale : {paths.TMP_FILE, patch_file_path()}) {
    if (!file_exists(stale)) continue;
    try {
      remove_file(stale);
    } catch (const Failure&) {
      // A stale download that cannot be removed is overwritten by the new one anyway.
    }
  }
  return Next::go_on;
}

// Downloads the build into TMP_FILE (build_sources.h) and checks its digest. A cache may still
// hand out the manifest of a release whose build the server has since replaced: when the build
// comes out otherwise (another digest, or longer than signed), the server's own manifest, asked
// for once past every cache, names the build to stage; when it names the same one, the mismatch
// (or the length) is real.
Next download_and_verify(Staging& staging) {
  const UpdaterLayout& paths = layout();
  for (bool may_ask_the_server = true;; may_ask_the_server = false) {
    const WantedBuild wanted = wanted_build(staging.build);
    const RemoteMeta& remote = wanted.remote;
    log("New version available: " + remote.version + ". Downloading from " + paths.DOWNLOAD_URL + " ...");
    if (remote.size) {
      try {
        // The bytes kept of this build need no room.
        require_free_space(paths.UPDATE_DIR, *remote.size - std::min(*remote.size, wanted.kept));
      } catch (const Failure& failure) {
        return give_up("Download failed:", failure);
      }
    }
    std::string computed;
    // A build not of the manifest's signed size: reported after the server is asked (below).
    std::optional<BuildNotOfSignedSize> too_long;
    try {
      computed = obtain_build(wanted);
    } catch (const BuildNotOfSignedSize& failure) {
      too_long = failure;
    } catch (const DigestFailure& failure) {
      return give_up("Failed to compute sha256:", failure);
    } catch (const Failure& failure) {
      give_up("Download failed:", failure);
      report_kept_bytes(remote, failure);
      return Next::end;
    }
    if (!too_long && computed == remote.sha256) return Next::go_on;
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
        report_kept_bytes(remote, *too_long);
        return Next::end;
      }
      log("SHA256 mismatch! expected:", remote.sha256, "got:", computed);
      note_failure(FailureKind::digest);
      remove_file(paths.TMP_FILE);
      return Next::end;
    }
    // The server names the version this client already has (staged or installed): nothing to do,
    // though the cache goes on announcing another.
    if (names_local_version(*current)) {
      remove_file(paths.TMP_FILE);
      log(UP_TO_DATE_LINE);
      note_outcome(Outcome::up_to_date);
      return Next::end;
    }
    remove_file(paths.TMP_FILE);
    staging.build = *current;
    // The server's own build has a rollout of its own.
    if (wait_for_rollout_turn(staging) == Next::end) return Next::end;
  }
}

// A build that cannot run on this machine would leave no working application once installed.
Next check_build_runs_here(Staging& staging) {
  const UpdaterLayout& paths = layout();
  std::optional<std::string> cannot_run;
  try {
    if (PLATFORM_CHECK) cannot_run = why_build_cannot_run_here(paths.TMP_FILE);
  } catch (const Failure& failure) {
    note_failure(failure, FailureKind::platform);
    return give_up("Failed to check the downloaded build:", failure);
  }
  if (!cannot_run) return Next::go_on;
  log("Build " + staging.build.version + " cannot run here: " + *cannot_run + ". It is not staged.");
  note_failure(FailureKind::platform);
  remove_file(paths.TMP_FILE);
  return Next::end;
}

// The two operations of the move into place stay separate: a rename that fails after the old
// pending build was removed leaves no pending build at all, never a wrong one.
void move_build_into_place(const UpdaterLayout& paths) {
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

Next move_into_place(Staging&) {
  try {
    move_build_into_place(layout());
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
  return Next::go_on;
}

Next record_version(Staging& staging) {
  try {
    write_local_version(staging.build.version);
    log("Updated local version.txt ->", staging.build.version);
  } catch (const Failure& failure) {
    log("Failed to write local version file:", failure);
    note_failure(failure, FailureKind::system);
  }
  return Next::go_on;
}

Next report_staged(Staging& staging) {
  note_staged(staging.build.version);
  log("Download and verify complete. The updater will copy the file to ~/.korvix on the next run (or you can run it now to process).");
  return Next::end;
}

// The steps of staging, in order; each either goes on to the next or ends staging.
constexpr Step STEPS[] = {
    record_installed_build,         // no download of the build installed already
    wait_for_rollout_turn,          // no download before this install's turn in a staged rollout
    wait_for_unmetered_connection,  // no download on a metered connection
    remove_stale_download,          // a Korvix.lin.tmp left by an interrupted run
    download_and_verify,            // the build in TMP_FILE, with the digest announced
    check_build_runs_here,          // an ELF build for this machine
    move_into_place,                // TMP_FILE renamed to FINAL_FILE
    record_version,                 // version.txt names the staged build
    report_staged,                  // the final line
};

}  // namespace

void stage_new_build(const RemoteMeta& announced) {
  Staging staging{announced};
  for (const Step step : STEPS) {
    if (step(staging) == Next::end) return;
  }
}

}  // namespace korvix
