#include "update/build_sources.h"

#include <optional>

#include "layout/log.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "update/delta/delta_download.h"
#include "update/download.h"
#include "update/net/cache_keys.h"
#include "update/sha256.h"
#include "update/transfer/resumable_download.h"
#include "update/transfer/resume.h"

namespace korvix {

namespace {

// The build fetched through the kept-bytes file (resume.h), each resumption reported: what
// arrived stays there for a later run when the download fails.
Obtained download_resumably(const WantedBuild& wanted) {
  const UpdaterLayout& paths = layout();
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
  Resumed resumed = Resumed::no;
  try {
    resumed = resumable_download(wanted.url, wanted.remote.sha256, paths.TMP_FILE, reports, wanted.remote.size);
  } catch (const Failure& failure) {
    // A disk without room for the build is left with as much free space as before the run: of
    // the kept bytes, no more than the run began with stay.
    if (lack_of_space(failure)) trim_kept_download(wanted.remote.sha256, wanted.kept);
    throw;
  }
  return resumed == Resumed::yes ? Obtained::borrowed : Obtained::fetched;
}

// The build assembled from the blocks of the files the client has (the kept bytes among them)
// and the rest fetched in ranges; the server's whole body when it ignores the ranges.
Obtained from_delta(const WantedBuild& wanted) {
  const UpdaterLayout& paths = layout();
  const std::vector<std::string> more_seeds = RESUME_DOWNLOADS ? std::vector{kept_file_path()} : std::vector<std::string>{};
  switch (delta_download(paths.DOWNLOAD_URL, wanted.remote.sha256, paths.TMP_FILE, wanted.remote.size, more_seeds)) {
    case DeltaOutcome::assembled:
      return Obtained::borrowed;
    case DeltaOutcome::whole_body:
      return Obtained::fetched;
    case DeltaOutcome::not_available:
      break;
  }
  return Obtained::nothing;
}

// The rest of the bytes kept from an earlier download of the build.
Obtained from_kept_bytes(const WantedBuild& wanted) {
  if (wanted.kept == 0) return Obtained::nothing;
  return download_resumably(wanted);
}

// The whole build in one answer, kept as it arrives with resumable downloads.
Obtained download_in_full(const WantedBuild& wanted) {
  if (RESUME_DOWNLOADS) return download_resumably(wanted);
  safe_download(wanted.url, layout().TMP_FILE, wanted.remote.size);
  return Obtained::fetched;
}

std::string digest_of_download() {
  try {
    return sha256sum(layout().TMP_FILE);
  } catch (const Failure& failure) {
    throw DigestFailure(failure);
  }
}

}  // namespace

WantedBuild wanted_build(const RemoteMeta& remote) {
  WantedBuild wanted{remote, url_naming_digest(layout().DOWNLOAD_URL, remote.sha256)};
  if (RESUME_DOWNLOADS) {
    try {
      if (const std::optional<KeptBytes> kept = kept_download_for(remote.sha256)) wanted.kept = kept->have;
    } catch (const Failure&) {
      // Bytes that cannot be removed are replaced by the next download that is kept.
    }
  }
  return wanted;
}

std::vector<BuildSource> build_sources() {
  std::vector<BuildSource> ways;
  if (DELTA_UPDATES) ways.push_back(from_delta);
  if (RESUME_DOWNLOADS) ways.push_back(from_kept_bytes);
  ways.push_back(download_in_full);
  return ways;
}

std::string obtain_build(const WantedBuild& wanted) {
  for (const BuildSource obtain : build_sources()) {
    const Obtained obtained = obtain(wanted);
    if (obtained == Obtained::nothing) continue;
    const std::string digest = digest_of_download();
    if (digest == wanted.remote.sha256 || obtained == Obtained::fetched) return digest;
    // The second try starts from nothing.
    if (RESUME_DOWNLOADS) forget_kept_download();
    download_in_full(wanted);
    return digest_of_download();
  }
  throw Failure("no way of obtaining the build has it");  // never: the full download always has it
}

}  // namespace korvix
