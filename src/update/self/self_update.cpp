#include "update/self/self_update.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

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

// A refusal of the candidate's bytes, of its qualification, or a failure of what was served or of
// the replacement: recorded, so that the next runs leave the build alone (refused_build.h).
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

// Whether the application's version is recorded as the manifest's: the qualifying run, an
// up-to-date check from a copy of that record, can only qualify then.
bool application_is_current(const RemoteMeta& remote) {
  try {
    return read_local_version() == remote.version;
  } catch (const Failure&) {
    return false;
  }
}

// The refusal of a build that trusts no key, or none that verifies the signature this run verified.
constexpr std::string_view TRUSTS_NO_KEY = "it trusts no key that signs this server's manifest";

// The reason given when a release was announced during the qualifying run: tried by the next run.
constexpr std::string_view RELEASE_MOVED =
    "a new release was announced during its qualifying run; the next run qualifies it again";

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

// Why the verified download at `path` is not the announced updater build for this machine, one
// that trusts the key `signing_key` which verified this run's manifest, if it is not.
std::optional<std::string> why_not_the_build(const std::string& path, const std::string& version,
                                             const std::string& signing_key) {
  if (const std::optional<std::string> cannot_run = why_build_cannot_run_here(path)) {
    return "it cannot run here: " + *cannot_run;
  }
  const std::optional<std::string> embedded = read_embedded_version(path);
  if (!embedded) return std::string("it is not an updater build with an embedded version");
  if (*embedded != version) return "its embedded version is " + *embedded;
  const std::vector<std::string> trusted = read_trusted_key_ids(path);
  if (std::find(trusted.begin(), trusted.end(), signing_key) == trusted.end()) return std::string(TRUSTS_NO_KEY);
  return std::nullopt;
}

// The prefix of the scratch copies in the local folder, ".korvix_updater.qualifying-".
std::string scratch_prefix() {
  const std::string& executable = layout().UPDATER_FILE;
  return "." + executable.substr(executable.rfind('/') + 1) + ".qualifying-";
}

// What a run killed during the update of the updater leaves: a scratch copy (with the download in
// it) and the previous build not yet renamed to its name. Ended by every run, since the run that
// comes next may be the new build, which has nothing to update.
void tidy_after_killed_runs() {
  remove_leftover_folders(layout().LOCAL_DIR, scratch_prefix());
  try {
    finish_killed_replacement();
  } catch (const Failure&) {
    // Replaced by the next replacement, which removes it first, or finished by the next run.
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

// Downloads, checks, qualifies and installs the candidate. Refusals of the build, and failures
// that are tried again a day later, are raised as CandidateRefused, every other failure as a
// Failure.
void take_candidate(const AnnouncedUpdater& announced, const std::string& sha256, std::uint64_t size,
                    const std::string& signing_key) {
  const UpdaterLayout& paths = layout();
  require_free_space(paths.LOCAL_DIR, size);
  const TemporaryFolder scratch = TemporaryFolder::in(paths.LOCAL_DIR, scratch_prefix());
  const QualifyingCopy copy = make_qualifying_copy(scratch.path());

  // What was served may not be what was signed: a server's or a cache's fault, which heals.
  try {
    safe_download(url_naming_digest(paths.UPDATER_URL, sha256), copy.candidate, size);
  } catch (const BuildLongerThanSigned& failure) {
    throw CandidateRefused(Refusal::failed, failure.what());
  } catch (const Failure& failure) {
    throw Failure(std::string("the download failed: ") + failure.what());
  }
  const std::string computed = sha256sum(copy.candidate);
  if (computed != sha256) {
    throw CandidateRefused(Refusal::failed, "its digest is " + computed + ", not the signed " + sha256);
  }
  // The bytes are the signed ones: what they are judged here they always will be.
  std::optional<std::string> not_the_build;
  try {
    not_the_build = why_not_the_build(copy.candidate, announced.version, signing_key);
  } catch (const Failure& failure) {
    not_the_build = failure.what();
  }
  if (not_the_build) throw CandidateRefused(Refusal::refused, *not_the_build);

  make_executable_like_own(copy.candidate);
  QualifyingResult qualifying;
  try {
    qualifying = qualify(copy);
  } catch (const Failure& failure) {
    qualifying.why_not = std::string("its qualifying run could not start: ") + failure.what();
  }
  if (qualifying.end == QualifyingEnd::release_moved) throw Failure(std::string(RELEASE_MOVED));
  if (qualifying.end == QualifyingEnd::failed) throw CandidateRefused(Refusal::unqualified, qualifying.why_not);
  // Up to date, it must have verified the live manifest with its own key: a build that believes a
  // manifest it did not verify never takes this one's place. Another key than this run's (the
  // manifest signed anew meanwhile) proves no fault of the build.
  if (!qualifying.verified_key) throw CandidateRefused(Refusal::refused, std::string(TRUSTS_NO_KEY));
  if (*qualifying.verified_key != signing_key) {
    throw CandidateRefused(Refusal::unqualified, "its qualifying run verified the manifest with the key " +
                                                     *qualifying.verified_key + ", not " + signing_key);
  }
  // What qualified is installed only as the bytes that were verified.
  if (sha256sum(copy.candidate) != sha256) throw Failure(copy.candidate + " changed during its qualifying run");
  try {
    replace_updater(copy.candidate);
  } catch (const Failure& failure) {
    throw CandidateRefused(Refusal::failed, std::string("it could not replace this executable: ") + failure.what());
  }
}

}  // namespace

void update_updater(const RemoteMeta& remote) {
  tidy_after_killed_runs();
  if (!remote.updater || remote.updater->version == UPDATER_VERSION) return;
  // A qualifying run never replaces itself, whatever its manifest announces.
  if (qualifying_run()) return;
  if (!application_is_current(remote)) return;  // the next run, once the application's build is staged

  const AnnouncedUpdater& announced = *remote.updater;
  const auto refuse = [&](std::string_view reason) {
    log("Did not update korvix_updater to " + announced.version + ": " + std::string(reason));
  };
  // A size of 0 names no build: followed, it would get the signed digest recorded as refused.
  if (!announced.sha256 || !is_digest(*announced.sha256) || !announced.size || *announced.size == 0 ||
      !remote.signing_key) {
    return refuse("the signature does not name its updater_sha256 (64 hexadecimal digits) and updater_size");
  }
  const std::string& sha256 = *announced.sha256;
  const auto now = static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr)));
  if (const std::optional<RefusedBuild> record = read_refused_build(); left_alone(record, sha256, now)) {
    return refuse(left_alone_reason(*record));
  }
  if (METERED_WAIT && connection_is_metered()) return refuse("the download waits for an unmetered connection");

  try {
    take_candidate(announced, sha256, *announced.size, *remote.signing_key);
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
