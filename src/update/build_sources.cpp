#include "update/build_sources.h"

#include <optional>

#include "layout/log.h"
#include "status/outcome.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "update/delta/delta_download.h"
#include "update/download.h"
#include "update/net/cache_keys.h"
#include "update/patch/compressed_download.h"
#include "update/patch/patch_download.h"
#include "update/sha256.h"
#include "update/transfer/resumable_download.h"
#include "update/transfer/resume.h"
#include "update/transfer/run_deadline.h"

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

// The compressed build's signed length, when the manifest signs one smaller than the build.
std::optional<std::uint64_t> usable_xz_size(const RemoteMeta& remote) {
  if (PUBLIC_KEYS.empty() || !remote.size || !remote.xz_size || *remote.xz_size >= *remote.size) return std::nullopt;
  return remote.xz_size;
}

// A way that rebuilds the build from a file of its own may spend only what it earns (as the
// delta does) and fails alone: the failure is said in one line and the next way has its turn. A
// disk without room ends the download unless, its files gone, the disk has room for what the
// ways after it write (the patch way needs room for the patch beside the build): else every run
// would fetch the patch again and end on the same full disk.
template <typename Way>
Attempt rebuilt_by(const WantedBuild& wanted, std::string_view way, Way&& obtain) {
  try {
    const DeadlineStep step(static_cast<double>(2 * REQUEST_TIMEOUT));
    return {Obtained::rebuilt, obtain()};
  } catch (const Failure& failure) {
    const UpdaterLayout& paths = layout();
    remove_file(paths.TMP_FILE);
    if (lack_of_space(failure)) {
      const std::uint64_t size = wanted.remote.size.value_or(0);
      if (!wanted.remote.size || free_space(paths.UPDATE_DIR) < size - std::min(size, wanted.kept)) throw;
    }
    log("Fell back from the " + std::string(way) + ":", failure);
    return {};
  }
}

// The build rebuilt from its signed patch and the build this install has.
Attempt from_patch(const WantedBuild& wanted) {
  const std::optional<UsablePatch> usable = patch_for_this_install(wanted.remote);
  if (!usable) return {};
  return rebuilt_by(wanted, "patch", [&] { return download_by_patch(*usable, wanted.remote, layout().TMP_FILE); });
}

// The build assembled from the blocks of the files the client has (the kept bytes among them)
// and the rest fetched in ranges; the server's whole body when it ignores the ranges. Not when
// the ranges would cost more than the compressed build.
Attempt from_delta(const WantedBuild& wanted) {
  const UpdaterLayout& paths = layout();
  const std::vector<std::string> more_seeds = RESUME_DOWNLOADS ? std::vector{kept_file_path()} : std::vector<std::string>{};
  std::uint64_t fetched = 0;
  switch (delta_download(paths.DOWNLOAD_URL, wanted.remote.sha256, paths.TMP_FILE, wanted.remote.size, more_seeds,
                         usable_xz_size(wanted.remote), &fetched)) {
    case DeltaOutcome::assembled:
      return {Obtained::borrowed, fetched};
    case DeltaOutcome::whole_body:
      return {Obtained::fetched, fetched};
    case DeltaOutcome::not_available:
      break;
  }
  return {};
}

// The rest of the bytes kept from an earlier download of the build, when it is no more than the
// compressed build.
Attempt from_kept_bytes(const WantedBuild& wanted) {
  if (wanted.kept == 0) return {};
  const std::optional<std::uint64_t> xz_size = usable_xz_size(wanted.remote);
  if (xz_size && *wanted.remote.size - std::min(*wanted.remote.size, wanted.kept) > *xz_size) return {};
  const std::uint64_t rest = wanted.remote.size ? *wanted.remote.size - std::min(*wanted.remote.size, wanted.kept) : 0;
  return {download_resumably(wanted), rest};
}

// The build compressed, decompressed as it arrives.
Attempt from_compressed_build(const WantedBuild& wanted) {
  if (!usable_xz_size(wanted.remote)) return {};
  return rebuilt_by(wanted, "compressed download", [&] { return download_compressed(wanted.remote, layout().TMP_FILE); });
}

// The whole build in one answer, kept as it arrives with resumable downloads (when resumed, only
// the rest after the kept bytes is fetched).
Attempt download_in_full(const WantedBuild& wanted) {
  const std::uint64_t size = wanted.remote.size.value_or(0);
  if (RESUME_DOWNLOADS) {
    const Obtained obtained = download_resumably(wanted);
    return {obtained, obtained == Obtained::borrowed ? size - std::min(size, wanted.kept) : size};
  }
  safe_download(wanted.url, layout().TMP_FILE, wanted.remote.size);
  return {Obtained::fetched, size};
}

// Whether the manifest offers a way of its own besides the zsync delta and the raw build, so
// that the run says which way it took.
bool offers_rebuilt_ways(const RemoteMeta& remote) {
  return usable_xz_size(remote) || (!PUBLIC_KEYS.empty() && remote.size && !remote.patches.empty());
}

void report_way(const WantedBuild& wanted, std::string_view way, std::uint64_t fetched) {
  note_build_way(way, fetched);
  if (!offers_rebuilt_ways(wanted.remote)) return;
  log("Fetched", fetched, "bytes for the build of", wanted.remote.size.value_or(0), "bytes, by " + std::string(way) + ".");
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

std::vector<BuildSource> build_sources(const WantedBuild&) {
  std::vector<BuildSource> ways;
  ways.push_back({"patch", from_patch});
  if (DELTA_UPDATES) ways.push_back({"delta", from_delta});
  if (RESUME_DOWNLOADS) ways.push_back({"kept bytes", from_kept_bytes});
  ways.push_back({"compressed download", from_compressed_build});
  ways.push_back({"full download", download_in_full});
  return ways;
}

std::string obtain_build(const WantedBuild& wanted) {
  for (const BuildSource& source : build_sources(wanted)) {
    const Attempt attempt = source.obtain(wanted);
    if (attempt.obtained == Obtained::nothing) continue;
    const std::string digest = digest_of_download();
    if (digest == wanted.remote.sha256) {
      report_way(wanted, source.way, attempt.fetched);
      return digest;
    }
    if (attempt.obtained == Obtained::fetched) return digest;
    if (attempt.obtained == Obtained::rebuilt) {
      log("Fell back from the " + std::string(source.way) + ": it gives a build of digest " + digest + ", not " + wanted.remote.sha256);
      remove_file(layout().TMP_FILE);
      continue;
    }
    // The second try starts from nothing.
    if (RESUME_DOWNLOADS) forget_kept_download();
    const Attempt full = download_in_full(wanted);
    const std::string second = digest_of_download();
    if (second == wanted.remote.sha256) report_way(wanted, "full download", attempt.fetched + full.fetched);
    return second;
  }
  throw Failure("no way of obtaining the build has it");  // never: the full download always has it
}

}  // namespace korvix
