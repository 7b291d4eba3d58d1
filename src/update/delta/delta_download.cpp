#include "update/delta/delta_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "layout/failure.h"
#include "layout/file_system.h"
#include "layout/updater_layout.h"
#include "update/delta/block_finder.h"
#include "update/delta/byte_ranges.h"
#include "update/delta/md4.h"
#include "update/cache_keys.h"
#include "update/sha256.h"
#include "update/delta/zsync_control.h"

namespace korvix {

namespace {

// Ranges asked for in one request: a Range header of a few KiB, well within what servers take.
constexpr std::size_t RANGES_PER_REQUEST = 64;

void write_at(int fd, std::uint64_t offset, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t count = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      throw system_failure("cannot write " + path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
}

// The missing blocks as byte ranges, neighbours merged.
std::vector<ByteRange> missing_ranges(const ZsyncControl& control, const std::vector<bool>& have) {
  std::vector<ByteRange> ranges;
  for (std::size_t block = 0; block < have.size(); ++block) {
    if (have[block]) continue;
    const std::uint64_t first = static_cast<std::uint64_t>(block) * control.block_size;
    const std::uint64_t last = std::min<std::uint64_t>(first + control.block_size, control.length) - 1;
    if (!ranges.empty() && ranges.back().last + 1 == first) {
      ranges.back().last = last;
    } else {
      ranges.push_back({first, last});
    }
  }
  return ranges;
}

bool covered(const ByteRange& wanted, const std::vector<ByteRange>& received) {
  std::vector<ByteRange> parts = received;
  std::sort(parts.begin(), parts.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  std::uint64_t next = wanted.first;
  for (const ByteRange& part : parts) {
    if (part.first > next) break;
    if (part.last >= next) next = part.last + 1;
    if (next > wanted.last) return true;
  }
  return next > wanted.last;
}

DeltaOutcome assemble(const std::string& download_url, std::string_view sha256, const std::string& dest,
                      std::optional<std::uint64_t> signed_size, const std::vector<std::string>& more_seeds) {
  const Md4 md4;
  // Both the control file and the build are asked for under the build's digest: a cache never
  // pairs the control file of one build with the ranges of another.
  const ZsyncControl control = fetch_zsync_control(url_naming_digest(download_url + ".zsync", sha256));
  const std::string url = url_naming_digest(download_url, sha256);
  // The control file is not signed; its Length bounds every fetch below, so it must be the size
  // the publisher signed.
  if (signed_size && control.length != *signed_size) return DeltaOutcome::not_available;
  const BlockIndex index(control);
  std::vector<bool> have(control.blocks(), false);

  Fd file = open_file(dest, O_RDWR | O_CREAT | O_TRUNC, "cannot open for writing");
  if (::ftruncate(file.get(), static_cast<off_t>(control.length)) != 0) throw system_failure("cannot size " + dest, errno);
  const auto found = [&](std::size_t block, const std::uint8_t* bytes) {
    const std::uint64_t offset = static_cast<std::uint64_t>(block) * control.block_size;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(control.block_size, control.length - offset));
    write_at(file.get(), offset, std::string_view(reinterpret_cast<const char*>(bytes), size), dest);
  };
  // The installed executable, then the build installed last, unless it is the same file again
  // (a copy with the same size and time, as the installer makes it).
  const UpdaterLayout& paths = layout();
  struct stat first {};
  const bool first_there = ::stat(paths.HOME_KORVIX_FILE.c_str(), &first) == 0;
  find_blocks(paths.HOME_KORVIX_FILE, control, index, md4, have, found);
  struct stat second {};
  const bool same = first_there && ::stat(paths.DONE_FILE.c_str(), &second) == 0 && second.st_size == first.st_size &&
                    second.st_mtim.tv_sec == first.st_mtim.tv_sec && second.st_mtim.tv_nsec == first.st_mtim.tv_nsec;
  if (!same) find_blocks(paths.DONE_FILE, control, index, md4, have, found);
  for (const std::string& seed : more_seeds) find_blocks(seed, control, index, md4, have, found);

  // Nothing to reuse (a first installation, say): one plain download beats asking for every range.
  if (std::find(have.begin(), have.end(), true) == have.end()) return DeltaOutcome::not_available;
  const std::vector<ByteRange> wanted = missing_ranges(control, have);
  const RangeWriter write = [&](std::uint64_t offset, std::string_view bytes) { write_at(file.get(), offset, bytes, dest); };
  for (std::size_t start = 0; start < wanted.size(); start += RANGES_PER_REQUEST) {
    const std::vector<ByteRange> batch(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                                       wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), start + RANGES_PER_REQUEST)));
    std::vector<ByteRange> received;
    const auto start_again = [&] {
      // The whole body after all: the file starts again from nothing.
      if (::ftruncate(file.get(), 0) != 0) throw system_failure("cannot truncate " + dest, errno);
    };
    if (!fetch_ranges(url, batch, control.length, write, start_again, received)) {
      close_file(file, dest);
      return DeltaOutcome::whole_body;
    }
    for (const ByteRange& range : batch) {
      if (!covered(range, received)) throw Failure("the server left out a range");
    }
  }
  close_file(file, dest);
  const std::vector<std::uint8_t> sha1 = file_digest(dest, EVP_sha1(), "SHA-1");
  if (!std::equal(sha1.begin(), sha1.end(), control.sha1.begin(), control.sha1.end())) {
    throw Failure("the assembled file does not match the control file's SHA-1");
  }
  return DeltaOutcome::assembled;
}

}  // namespace

DeltaOutcome delta_download(const std::string& url, std::string_view sha256, const std::string& dest,
                            std::optional<std::uint64_t> signed_size, const std::vector<std::string>& more_seeds) {
  try {
    return assemble(url, sha256, dest, signed_size, more_seeds);
  } catch (const std::exception&) {
    return DeltaOutcome::not_available;
  }
}

}  // namespace korvix
