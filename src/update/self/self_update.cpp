#include "update/self/self_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "layout/failure.h"
#include "layout/log.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "system/temporary_folder.h"
#include "update/download.h"
#include "update/local_version.h"
#include "update/net/cache_keys.h"
#include "update/policy/build_platform.h"
#include "update/policy/metered.h"
#include "update/self/embedded_version.h"
#include "update/self/qualification.h"
#include "update/self/refused_build.h"
#include "update/self/replacement.h"
#include "update/sha256.h"
#include "update/trust/signed_fields.h"

namespace korvix {

namespace {

// A refusal of the candidate's bytes or of its qualification: recorded, so that the next runs
// leave the build alone.
struct CandidateRefused : Failure {
  CandidateRefused(Refusal why, const std::string& reason) : Failure(reason), refusal(why) {}
  Refusal refusal;
};

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether this run is a qualifying one, in a scratch copy: a folder that cannot be looked at
// counts as one, so that nothing is replaced on a doubt.
bool qualifying_here() {
  try {
    return file_exists(layout().QUALIFYING_FILE);
  } catch (const Failure&) {
    return true;
  }
}

// Whether the application's version is recorded as the manifest's: the qualifying run, an
// up-to-date check from a copy of that record, can only qualify then.
bool application_is_current(const RemoteMeta& remote) {
  try {
    return read_local_version() == remote.version;
  } catch (const Failure&) {
    return false;
  }
}

// The line that says, on a later run, why a recorded build is left alone.
std::string left_alone_reason(const RefusedBuild& record) {
  if (record.refusal == Refusal::refused) {
    return record.reason + " (found at " + utc_text(record.at) + "; this build is not downloaded again)";
  }
  return record.reason + " (at " + utc_text(record.at) + "; tried again from " +
         utc_text(record.at + RETRY_UNQUALIFIED_SECONDS) + ")";
}

void require_free_space(const std::string& folder, std::uint64_t size) {
  const std::uint64_t free = free_space(folder);
  if (free < size) {
    throw Failure(folder + " has " + std::to_string(free) +
                  " bytes free, too few for the updater build's signed size of " + std::to_string(size) + " bytes");
  }
}

// Why the verified download at `path` is not the announced updater build for this machine, if it
// is not.
std::optional<std::string> why_not_the_build(const std::string& path, const std::string& version) {
  if (const std::optional<std::string> cannot_run = why_build_cannot_run_here(path)) {
    return "it cannot run here: " + *cannot_run;
  }
  const std::optional<std::string> embedded = read_embedded_version(path);
  if (!embedded) return std::string("it is not an updater build with an embedded version");
  if (*embedded != version) return "its embedded version is " + *embedded;
  return std::nullopt;
}

// The prefix of the scratch copies in the local folder, ".korvix_updater.qualifying-".
std::string scratch_prefix() {
  const std::string& executable = layout().UPDATER_FILE;
  return "." + executable.substr(executable.rfind('/') + 1) + ".qualifying-";
}

// What a run killed during the update of the updater leaves: a scratch copy (with the download in
// it) and the link to the previous build not yet renamed. Removed by every run, since the run
// that comes next may be the new build, which has nothing to update.
void tidy_after_killed_runs() {
  const UpdaterLayout& paths = layout();
  remove_leftover_folders(paths.LOCAL_DIR, scratch_prefix());
  try {
    remove_file(paths.PREVIOUS_UPDATER_FILE + ".new");
  } catch (const Failure&) {
    // Replaced by the next replacement, which removes it first.
  }
}

// Makes the candidate executable as the running build is (and at least by its owner).
void make_executable_like_own(const std::string& path) {
  const std::string& executable = layout().UPDATER_FILE;
  struct stat own {};
  if (::stat(executable.c_str(), &own) != 0) throw system_failure("cannot read the mode of " + executable, errno);
  if (::chmod(path.c_str(), (own.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0) {
    throw system_failure("cannot make " + path + " executable", errno);
  }
}

// Downloads, checks, qualifies and installs the candidate. Refusals of the build are raised as
// CandidateRefused, every other failure as a Failure.
void take_candidate(const AnnouncedUpdater& announced, const std::string& sha256, std::uint64_t size) {
  const UpdaterLayout& paths = layout();
  require_free_space(paths.LOCAL_DIR, size);
  const TemporaryFolder scratch = TemporaryFolder::in(paths.LOCAL_DIR, scratch_prefix());
  const QualifyingCopy copy = make_qualifying_copy(scratch.path());

  try {
    safe_download(url_naming_digest(paths.UPDATER_URL, sha256), copy.candidate, size);
  } catch (const BuildLongerThanSigned& failure) {
    throw CandidateRefused(Refusal::refused, failure.what());
  } catch (const Failure& failure) {
    throw Failure(std::string("the download failed: ") + failure.what());
  }
  const std::string computed = sha256sum(copy.candidate);
  if (computed != sha256) {
    throw CandidateRefused(Refusal::refused, "its digest is " + computed + ", not the signed " + sha256);
  }
  // The bytes are the signed ones: what they are judged here they always will be.
  std::optional<std::string> not_the_build;
  try {
    not_the_build = why_not_the_build(copy.candidate, announced.version);
  } catch (const Failure& failure) {
    not_the_build = failure.what();
  }
  if (not_the_build) throw CandidateRefused(Refusal::refused, *not_the_build);

  make_executable_like_own(copy.candidate);
  std::optional<std::string> failed;
  try {
    failed = qualify(copy);
  } catch (const Failure& failure) {
    failed = std::string("its qualifying run could not start: ") + failure.what();
  }
  if (failed) throw CandidateRefused(Refusal::unqualified, *failed);
  // What qualified is installed only as the bytes that were verified.
  if (sha256sum(copy.candidate) != sha256) throw Failure(copy.candidate + " changed during its qualifying run");
  replace_updater(copy.candidate);
}

}  // namespace

void update_updater(const RemoteMeta& remote) {
  tidy_after_killed_runs();
  if (!remote.updater || remote.updater->version == UPDATER_VERSION) return;
  // A qualifying run never replaces itself, whatever its manifest announces.
  if (qualifying_here()) return;
  if (!application_is_current(remote)) return;  // the next run, once the application's build is staged

  const AnnouncedUpdater& announced = *remote.updater;
  const auto refuse = [&](std::string_view reason) {
    log("Did not update korvix_updater to " + announced.version + ": " + std::string(reason));
  };
  // A size of 0 names no build: followed, it would get the signed digest recorded as refused.
  if (!announced.sha256 || !is_digest(*announced.sha256) || !announced.size || *announced.size == 0) {
    return refuse("the signature does not name its updater_sha256 (64 hexadecimal digits) and updater_size");
  }
  const std::string& sha256 = *announced.sha256;
  const auto now = static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr)));
  if (const std::optional<RefusedBuild> record = read_refused_build(); left_alone(record, sha256, now)) {
    return refuse(left_alone_reason(*record));
  }
  if (METERED_WAIT && connection_is_metered()) return refuse("the download waits for an unmetered connection");

  try {
    take_candidate(announced, sha256, *announced.size);
  } catch (const CandidateRefused& refused) {
    refuse(refused.what());
    try {
      write_refused_build(RefusedBuild{sha256, refused.refusal, now, refused.what()});
    } catch (const Failure&) {
      // Unrecorded, the build is tried again by the next run; the line above has said why.
    }
    return;
  } catch (const Failure& failure) {
    return refuse(failure.what());
  }
  log("Updated korvix_updater " + std::string(UPDATER_VERSION) + " -> " + announced.version +
      "; the next run uses it.");
}

}  // namespace korvix
