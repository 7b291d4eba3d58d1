/*
 * Picks a signed patch whose base this install has and turns it into the new build. A base
 * qualifies when its SHA-256 equals a patch's `from`. The installed executable is tried first,
 * then Korvix.done. download_by_patch checks free space, then streams the patch into
 * patch_file_path() with exact-length checks. It reopens that file and the base and hands both to
 * apply_patch as positional readers; the output goes to a DownloadFile. Each local step first
 * extends the run's deadline in proportion to its bytes, at LOCAL_FLOOR_RATE.
 */
#include "update/patch/patch_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "layout/failure.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "update/net/https_client.h"
#include "update/patch/patch_file.h"
#include "update/sha256.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_progress.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

// Bytes a second that hashing a base and applying a patch manage even on a slow machine (both run
// at hundreds of MiB/s here): what they may add to the run's deadline.
constexpr double LOCAL_FLOOR_RATE = 4.0 * 1024 * 1024;

// The digest of the build at `path`, when it is a regular file that can be read.
std::optional<std::string> build_digest(const std::string& path) {
  try {
    const std::optional<std::uint64_t> size = regular_file_size(path);
    if (!size) return std::nullopt;
    // The deadline is widened before hashing. For example, a 40 MiB base adds 10 seconds.
    allow_seconds(static_cast<double>(*size) / LOCAL_FLOOR_RATE);
    return sha256sum(path);
  } catch (const Failure&) {
    return std::nullopt;  // a file that cannot be looked at or read is no base
  }
}

// Returns the first patch, in manifest order, whose `from` is the base's digest. A base that
// cannot be hashed matches none.
std::optional<UsablePatch> patch_from(const std::vector<SignedPatch>& patches, const std::string& base) {
  const std::optional<std::string> digest = build_digest(base);
  if (!digest) return std::nullopt;
  for (const SignedPatch& patch : patches) {
    if (patch.from == *digest) return UsablePatch{patch, base};
  }
  return std::nullopt;
}

// Two paths count as one file when they share an inode, or when their sizes and nanosecond
// modification times agree. A failing stat gives false, so both files are then tried.
bool same_file(const std::string& one, const std::string& other) {
  struct stat a {};
  struct stat b {};
  if (::stat(one.c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0) return false;
  return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
         (a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec);
}

// The patch's file goes when the patch is done with, whatever happened.
struct RemovedAtEnd {
  std::string path;
  // unlink's result is ignored: a patch file that was never created or is already gone is no
  // error.
  ~RemovedAtEnd() { ::unlink(path.c_str()); }
};

// Fetches `url` into `dest`: exactly `signed_size` bytes, or a failure.
void fetch_patch(const std::string& url, const std::string& dest, std::uint64_t signed_size) {
  HttpsResponse response = https_get(url, Streaming::yes);
  const std::optional<std::uint64_t> announced = response.announced_length();
  // The length is checked before allow_transfer, so a wrong announcement never widens the
  // deadline.
  if (announced && *announced != signed_size) {
    throw Failure("the server announces " + std::to_string(*announced) + " bytes for the patch, signed as " +
                  std::to_string(signed_size) + " bytes");
  }
  allow_transfer(signed_size);
  DownloadFile file(dest, 0);
  DownloadProgress progress(signed_size);
  std::uint64_t received = 0;
  while (const std::optional<std::string_view> block = response.read_block(READ_BLOCK_SIZE)) {
    received += block->size();
    // The count is checked before the block is written, so the file never holds more than the
    // signed size.
    if (received > signed_size) throw Failure("the server sends more than the patch's signed " + std::to_string(signed_size) + " bytes");
    file.append(*block);
    progress.advance(block->size());
  }
  file.close();
  // Without a Content-Length, a short body ends normally, so this comparison is what catches it.
  if (received != signed_size) {
    throw Failure("the server sends " + std::to_string(received) + " bytes of the patch, signed as " + std::to_string(signed_size) + " bytes");
  }
}

ReadAt reader_of(const Fd& file, const std::string& path) {
  // The reader captures `file` and `path` by reference, so both must outlive it; in
  // download_by_patch they are locals that outlive apply_patch. pread is retried on EINTR. A
  // return of 0 means end of file, which the callers treat as too short.
  return [&file, &path](std::uint64_t offset, std::uint8_t* into, std::size_t size) -> std::size_t {
    for (;;) {
      const ssize_t count = ::pread(file.get(), into, size, static_cast<off_t>(offset));
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) throw system_failure("cannot read " + path, errno);
    }
  };
}

std::uint64_t size_of(const Fd& file, const std::string& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw system_failure("cannot read " + path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::string patch_file_path() { return layout().UPDATE_DIR + "/Korvix.lin.kxpatch"; }

std::optional<UsablePatch> patch_for_this_install(const RemoteMeta& remote) {
  // A patch must be larger than its header so that it can hold its streams, and smaller than the
  // build so that it saves bytes. The filter runs first so that no file is hashed when no patch is
  // left.
  if (PUBLIC_KEYS.empty() || !remote.size) return std::nullopt;
  std::vector<SignedPatch> patches;
  for (const SignedPatch& patch : remote.patches) {
    if (patch.size > PATCH_HEADER_SIZE && patch.size < *remote.size) patches.push_back(patch);
  }
  if (patches.empty()) return std::nullopt;
  const UpdaterLayout& paths = layout();
  if (std::optional<UsablePatch> found = patch_from(patches, paths.HOME_KORVIX_FILE)) return found;
  // When Korvix.done is the same file, it was just hashed without a match, so it is not read a
  // second time.
  if (same_file(paths.DONE_FILE, paths.HOME_KORVIX_FILE)) return std::nullopt;
  return patch_from(patches, paths.DONE_FILE);
}

std::uint64_t download_by_patch(const UsablePatch& usable, const RemoteMeta& remote, const std::string& dest) {
  const UpdaterLayout& paths = layout();
  const std::uint64_t size = remote.size.value();
  const std::uint64_t patch_size = usable.patch.size;
  const std::uint64_t free = free_space(paths.UPDATE_DIR);
  // Both files live in UPDATE_DIR at once. For example, a 50 MB build and a 5 MB patch need 55 MB
  // free.
  if (free < size + patch_size) {
    throw Failure(paths.UPDATE_DIR + " has " + std::to_string(free) + " bytes free, too few for the patch and the build (" +
                  std::to_string(patch_size + size) + " bytes)");
  }
  const std::string path = patch_file_path();
  // The guard is declared before the fetch, so the patch file is removed whether the fetch, the
  // open or the apply fails.
  const RemovedAtEnd removed{path};
  fetch_patch(std::string(BASE_URL) + "/patches/" + usable.patch.from + "-" + remote.sha256 + ".kxpatch", path, patch_size);

  const Fd patch = open_file(path, O_RDONLY, "cannot open");
  const Fd base = open_file(usable.base, O_RDONLY, "cannot open");
  const std::uint64_t base_size = size_of(base, usable.base);
  // The opened file is measured again, so apply_patch never reads a file of another length than
  // the one fetched and checked.
  if (size_of(patch, path) != patch_size) throw Failure(path + " is not the patch fetched");
  allow_seconds(static_cast<double>(size) / LOCAL_FLOOR_RATE);
  DownloadFile file(dest, 0);
  apply_patch(reader_of(patch, path), patch_size, reader_of(base, usable.base), base_size, size,
              [&](std::string_view bytes) { file.append(bytes); });
  file.close();
  // fetch_patch returns only after exactly patch_size bytes, so these are the bytes fetched.
  return patch_size;
}

}  // namespace korvix
