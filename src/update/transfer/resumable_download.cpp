#include "update/transfer/resumable_download.h"

#include "system/file_system.h"
#include "system/sleep.h"
#include "update/net/cache_keys.h"
#include "update/delta/byte_ranges.h"
#include "update/download.h"
#include "update/transfer/download_file.h"
#include "update/transfer/download_progress.h"
#include "update/net/https_client.h"
#include "update/transfer/resume.h"
#include "update/transfer/run_deadline.h"

namespace korvix {

namespace {

// What identifies the resource for If-Range: a strong entity tag (a weak one never matches
// there), else the time of its last change.
std::optional<std::string> validator_of(const HttpsResponse& response) {
  if (auto etag = response.header("ETag"); etag && !etag->starts_with("W/") && usable_validator(*etag)) return etag;
  if (auto modified = response.header("Last-Modified"); modified && usable_validator(*modified)) return modified;
  return std::nullopt;
}

// One download through the kept-bytes file, across the requests of a run.
struct Download {
  const std::string& url;
  const std::string& sha256;
  const ResumeReports& reports;
  std::optional<std::uint64_t> max_bytes;  // the build's signed size, when there is one
  std::optional<KeptBytes> kept;  // nothing: the bytes at hand are not identified (or none yet)
  Resumed resumed = Resumed::no;
  std::uint64_t received = 0;  // bytes that arrived in this run
  bool range_length_refused = false;  // a range answer of another length than its range came

  bool complete() const { return kept && kept->have == kept->record.size; }

  // Whether a range answer carries the rest of the kept bytes' resource: its Content-Range starts
  // at the kept bytes' end and ends at the size recorded, and any validator it gives is theirs.
  bool continues_kept(const HttpsResponse& response) const {
    const std::optional<std::string> range = response.header("Content-Range");
    if (!range) return false;
    try {
      const ByteRange part = parse_content_range(*range, kept->record.size);
      if (part.first != kept->have || part.last + 1 != kept->record.size) return false;
    } catch (const Failure&) {
      return false;
    }
    const std::optional<std::string> validator = validator_of(response);
    return !validator || *validator == kept->record.validator;
  }

  // One request and its body into the kept-bytes file. A failure of the network (the request,
  // a body cut short or a stall) is returned, for the caller to decide about resuming; a failure
  // of the file is raised.
  std::optional<Failure> fetch();
};

std::optional<Failure> Download::fetch() {
  std::optional<HttpsResponse> response;
  std::uint64_t offset = 0;
  for (;;) {
    const bool ranged = kept && kept->have > 0;
    try {
      response.emplace(ranged ? https_get_range(url, std::to_string(kept->have) + "-", kept->record.validator)
                              : https_get(url, Streaming::yes));
    } catch (const StatusFailure& failure) {
      // A server that refuses the range (416: not satisfiable, 501: ranges not implemented) gives
      // none of these bytes' rest, in this run or a later one: they go, and the build is asked
      // for whole.
      if (!ranged || (failure.status != 416 && failure.status != 501)) return failure;
      forget_kept_download();
      kept.reset();
      continue;
    } catch (const Failure& failure) {
      return failure;
    }
    if (!ranged || response->status() != 206) break;
    if (continues_kept(*response)) {
      // The rest of the kept bytes, and no more: an answer that announces another length is the
      // server's fault and extends nothing. Like a refused range, it gives none of the rest:
      // the bytes go, and the build is asked for whole in this run. A second such answer in the
      // run (to the resumption of that whole download) fails instead, so that no run downloads
      // the whole build over and over, nor asks again: it ends the run, the bytes kept.
      const std::uint64_t rest = kept->record.size - kept->have;
      if (const auto length = response->wire_length(); length && *length != rest) {
        if (range_length_refused) {
          throw Failure(FailureKind::status, "GET " + url_without_query(url) + " failed: the server announces " +
                                                  std::to_string(*length) + " bytes for the " + std::to_string(rest) +
                                                  " bytes of its Content-Range");
        }
        range_length_refused = true;
        response.reset();
        forget_kept_download();
        kept.reset();
        continue;
      }
      allow_transfer(rest);
      offset = kept->have;
      break;
    }
    // Not the rest of these bytes: they go, and the build is asked for whole.
    response.reset();
    forget_kept_download();
    kept.reset();
  }

  std::optional<DownloadFile> file;
  if (offset > 0) {
    resumed = Resumed::yes;
    reports.resuming(offset, kept->record.size);
    file.emplace(kept_file_path(), offset);
  } else {
    // The whole body: a server that ignored the range, a validator that changed, or a first
    // request. The old record goes first, then the old bytes, so that no record ever stands
    // beside bytes of another answer.
    remove_file(kept_record_path());
    kept.reset();
    const std::optional<std::uint64_t> length = response->announced_length();
    // A whole body announced with another length than the signed size, or without one larger
    // than the free space, is refused before a byte of it is kept.
    check_announced_size(length, max_bytes);
    check_room_for_announced(length, max_bytes, kept_file_path());
    allow_transfer(whole_build_allowance(response->wire_length(), max_bytes));
    file.emplace(kept_file_path(), 0);
    const std::optional<std::string> validator = validator_of(*response);
    if (length && *length > 0 && validator) {
      kept = KeptBytes{KeptDownload{sha256, *length, *validator}, 0};
      write_kept_record(kept->record);
    }
  }

  DownloadProgress progress(kept ? std::optional(kept->record.size) : response->announced_length(), offset);
  const auto keep_what_arrived = [&] {
    file->close();
    if (kept) kept->have = file->size();
  };
  for (;;) {
    std::optional<std::string_view> block;
    try {
      block = response->read_block(READ_BLOCK_SIZE);
    } catch (const Failure& failure) {
      keep_what_arrived();
      return failure;
    }
    if (!block) break;
    if (max_bytes && block->size() > *max_bytes - std::min(*max_bytes, file->size())) {
      keep_what_arrived();
      throw BuildLongerThanSigned(*max_bytes);
    }
    if (kept && block->size() > kept->record.size - file->size()) {
      // More than the length the server announced: what fits is kept, the rest is not wanted.
      file->append(block->substr(0, kept->record.size - file->size()));
      keep_what_arrived();
      throw Failure(FailureKind::network, "GET " + url_without_query(url) + " failed: the server sent more than the " + std::to_string(kept->record.size) +
                    " bytes it announced");
    }
    file->append(*block);
    received += block->size();
    progress.advance(block->size());
  }
  keep_what_arrived();
  if (kept && !complete()) {
    return Failure(FailureKind::network, "GET " + url_without_query(url) + " failed: the body ended at byte " + std::to_string(kept->have) + " of " +
                   std::to_string(kept->record.size));
  }
  return std::nullopt;
}

}  // namespace

Resumed resumable_download(const std::string& url, const std::string& sha256, const std::string& dest,
                           const ResumeReports& reports, std::optional<std::uint64_t> max_bytes) {
  Download download{url, sha256, reports, max_bytes, kept_download_for(sha256)};
  // Bytes kept whole by a run that ended before it could use them need no request at all.
  if (download.complete()) download.resumed = Resumed::yes;
  try {
    int resumptions = 0;
    while (!download.complete()) {
      const std::optional<Failure> failure = download.fetch();
      if (!failure) break;
      // Resumed in this run only when the connection made progress (a server that answers
      // nothing at all is left for the next run) and the bytes at hand are identified.
      if (!download.kept || download.received == 0 || resumptions == RESUMPTIONS_PER_RUN ||
          deadline_milliseconds_left() == 0) {
        throw *failure;
      }
      const int seconds = FIRST_BACK_OFF_SECONDS << resumptions;
      ++resumptions;
      reports.interrupted(download.kept->have, download.kept->record.size, seconds, *failure);
      sleep_seconds(seconds);
    }
  } catch (const Failure&) {
    // Bytes that nothing identifies are worth nothing to a later run.
    if (!download.kept || download.kept->have == 0) forget_kept_download();
    throw;
  }
  // Complete: the bytes leave the kept name for the temporary file that the digest check reads,
  // then their record goes.
  rename_file(kept_file_path(), dest);
  remove_file(kept_record_path());
  return download.resumed;
}

}  // namespace korvix
