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
#include "system/file_system.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "update/delta/block_finder.h"
#include "update/delta/byte_ranges.h"
#include "update/delta/md4.h"
#include "update/net/cache_keys.h"
#include "update/transfer/run_deadline.h"
#include "update/sha256.h"
#include "update/delta/zsync_control.h"

namespace korvix {

namespace {

// Ranges asked for in one request: a Range header of a few KiB, well within what servers take.
constexpr std::size_t RANGES_PER_REQUEST = 64;
// What one range request costs beyond its bytes, in bytes a full download would have moved
// meanwhile, measured on the benchmark's 50 % case (16 requests of 64 ranges): 0.5 MiB at 150 ms
// and 20 Mbit/s, 1.4 MiB at 40 ms and 100 Mbit/s, 0.6 MiB on loopback (4.6 ms at 140 MB/s).
constexpr std::uint64_t REQUEST_COST = 1024 * 1024;
// The headers of one part of a multipart answer (boundary, Content-Type, Content-Range).
constexpr std::uint64_t PART_COST = 128;
// Seed bytes a second that the scan may be expected to manage on a slow machine: the slowest
// scan measured (1 MiB blocks) ran at 25 MiB/s, the benchmark's builds at 118 to 335 MiB/s.
constexpr double SCAN_FLOOR_RATE = 4.0 * 1024 * 1024;
// The delta's own time before it earns more: the control file and the first range request may
// each wait a connection time-out and a data time-out.
long delta_base_seconds() { return 4 * REQUEST_TIMEOUT; }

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

// What the plan of range requests would cost, in bytes of a full download: the bytes of the
// ranges, the headers of their parts, and the round trips of the requests.
std::uint64_t plan_cost(const std::vector<ByteRange>& ranges) {
  std::uint64_t cost = 0;
  for (const ByteRange& range : ranges) cost += range.last - range.first + 1 + PART_COST;
  const std::uint64_t requests = (ranges.size() + RANGES_PER_REQUEST - 1) / RANGES_PER_REQUEST;
  return cost + requests * REQUEST_COST;
}

DeltaOutcome assemble(const std::string& download_url, std::string_view sha256, const std::string& dest,
                      std::optional<std::uint64_t> signed_size, const std::vector<std::string>& more_seeds,
                      std::optional<std::uint64_t> cheaper_than, std::uint64_t& fetched) {
  const Md4 md4;
  // Both the control file and the build are asked for under the build's digest: a cache never
  // pairs the control file of one build with the ranges of another.
  // Its Length, which bounds every fetch below, must be the size the publisher signed.
  const ZsyncControl control = fetch_zsync_control(url_naming_digest(download_url + ".zsync", sha256), signed_size);
  const std::string url = url_naming_digest(download_url, sha256);
  const BlockIndex index(control);
  std::vector<bool> have(control.blocks(), false);

  // The installed executable, then the build installed last, unless it is the same file again
  // (a copy with the same size and time, as the installer makes it).
  const UpdaterLayout& paths = layout();
  const SeedFile installed = open_seed(paths.HOME_KORVIX_FILE);
  SeedFile done = open_seed(paths.DONE_FILE);
  if (installed.file && done.file && done.size == installed.size && done.modified.tv_sec == installed.modified.tv_sec &&
      done.modified.tv_nsec == installed.modified.tv_nsec) {
    done = SeedFile();
  }
  std::vector<SeedFile> extra;
  for (const std::string& seed : more_seeds) extra.push_back(open_seed(seed));
  std::uint64_t seed_bytes = installed.size + done.size;
  for (const SeedFile& seed : extra) seed_bytes += seed.size;
  if (seed_bytes == 0) return DeltaOutcome::not_available;
  allow_seconds(static_cast<double>(seed_bytes) / SCAN_FLOOR_RATE);

  Fd file = open_file(dest, O_RDWR | O_CREAT | O_TRUNC, "cannot open for writing");
  // The file grows to Length as blocks and ranges land in it (no write goes past it): a build
  // that cannot fit in the staging folder is not started. Before the first request, what is
  // written is bounded too, by what the seeds hold (a control file whose blocks all match one
  // seed block would otherwise write that block everywhere).
  if (control.length > free_space(file.get(), dest)) throw Failure(FailureKind::disk, "the build does not fit in " + dest);
  const std::uint64_t may_write = seed_bytes + 2 * control.block_size;
  std::uint64_t written = 0;
  const auto found = [&](std::size_t block, const std::uint8_t* bytes) {
    const std::uint64_t offset = static_cast<std::uint64_t>(block) * control.block_size;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(control.block_size, control.length - offset));
    written += size;
    if (written > may_write) throw Failure("the control file places more blocks than the seeds hold");
    write_at(file.get(), offset, std::string_view(reinterpret_cast<const char*>(bytes), size), dest);
  };
  DeltaWork work;
  find_blocks(installed, paths.HOME_KORVIX_FILE, control, index, md4, work, have, found);
  find_blocks(done, paths.DONE_FILE, control, index, md4, work, have, found);
  for (std::size_t i = 0; i < extra.size(); ++i) find_blocks(extra[i], more_seeds[i], control, index, md4, work, have, found);

  // Nothing to reuse (a first installation, say), or so little that the requests would cost more
  // than one plain download: download in full.
  if (std::find(have.begin(), have.end(), true) == have.end()) return DeltaOutcome::not_available;
  const std::vector<ByteRange> wanted = missing_ranges(control, have);
  if (plan_cost(wanted) >= std::min(control.length, cheaper_than.value_or(control.length))) return DeltaOutcome::not_available;
  const RangeWriter write = [&](std::uint64_t offset, std::string_view bytes) {
    fetched += bytes.size();
    write_at(file.get(), offset, bytes, dest);
  };
  for (std::size_t start = 0; start < wanted.size(); start += RANGES_PER_REQUEST) {
    const std::vector<ByteRange> batch(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                                       wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), start + RANGES_PER_REQUEST)));
    std::vector<ByteRange> received;
    const auto start_again = [&] {
      // The whole body after all: the file starts again from nothing.
      if (::ftruncate(file.get(), 0) != 0) throw system_failure("cannot truncate " + dest, errno);
    };
    if (fetch_ranges(url, batch, control.length, write, start_again, received) == RangeAnswer::whole_body) {
      close_file(file, dest);
      return DeltaOutcome::whole_body;
    }
    for (const ByteRange& range : batch) {
      if (!covered(range, received)) throw Failure("the server left out a range");
    }
  }
  // Every byte up to Length has been written by now; the size is set all the same, so that the
  // SHA-1 reads exactly Length bytes.
  if (::ftruncate(file.get(), static_cast<off_t>(control.length)) != 0) throw system_failure("cannot size " + dest, errno);
  close_file(file, dest);
  const std::vector<std::uint8_t> sha1 = file_digest(dest, EVP_sha1(), "SHA-1");
  if (!std::equal(sha1.begin(), sha1.end(), control.sha1.begin(), control.sha1.end())) {
    throw Failure("the assembled file does not match the control file's SHA-1");
  }
  return DeltaOutcome::assembled;
}

}  // namespace

DeltaOutcome delta_download(const std::string& url, std::string_view sha256, const std::string& dest,
                            std::optional<std::uint64_t> signed_size, const std::vector<std::string>& more_seeds,
                            std::optional<std::uint64_t> cheaper_than, std::uint64_t* fetched) {
  // The delta may spend only what it earns: one that overruns fails on its own and leaves the run
  // the time of the full download.
  const DeadlineStep step(static_cast<double>(delta_base_seconds()));
  std::uint64_t sent = 0;
  try {
    const DeltaOutcome outcome = assemble(url, sha256, dest, signed_size, more_seeds, cheaper_than, sent);
    if (fetched) *fetched += sent;
    return outcome;
  } catch (const std::exception&) {
    return DeltaOutcome::not_available;
  }
}

}  // namespace korvix
