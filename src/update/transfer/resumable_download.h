#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "layout/failure.h"

namespace korvix {

// Whether the download used bytes kept from before (from an earlier run or from a connection of
// this run that dropped), or fetched the whole build in one answer.
enum class Resumed { no, yes };

// What a resumable download tells its caller as it goes; it writes no line itself.
struct ResumeReports {
  // A range answer was accepted: the build is fetched from byte `from` of `size`.
  std::function<void(std::uint64_t from, std::uint64_t size)> resuming;
  // The connection dropped with `have` of `size` bytes at hand; the download resumes after
  // `seconds` of back-off.
  std::function<void(std::uint64_t have, std::uint64_t size, int seconds, const Failure& why)> interrupted;
};

// Within one run, a connection that fails after bytes arrived is resumed at most this many times,
// after a back-off of FIRST_BACK_OFF_SECONDS doubled at each resumption (1, 2, 4, 8 s: at most
// 15 s of waiting in a run).
inline constexpr int RESUMPTIONS_PER_RUN = 4;
inline constexpr int FIRST_BACK_OFF_SECONDS = 1;

// Downloads `url`, the build with digest `sha256`, into `dest` (created or replaced) as
// safe_download does, but through the kept-bytes file of the staging folder (see resume.h): the
// bytes kept for this digest are kept and only the rest is asked for, with Range and If-Range
// on the validator they were fetched with; an answer that is not the rest of the same resource
// (200, a Content-Range or validator that disagrees) starts the build from nothing. A whole body
// is kept only when the server announces its length (no content coding) and gives a validator;
// the kept bytes never grow past that length. A connection that drops after bytes arrived is
// resumed in the same run (see RESUMPTIONS_PER_RUN). A failure is raised with the bytes that are
// identified left in place for a later run, and anything else removed. Only the digest check that
// follows makes the result trusted. With `max_bytes` (the build's signed size), a build longer
// than that is a failure, raised as soon as the first byte too many is in.
Resumed resumable_download(const std::string& url, const std::string& sha256, const std::string& dest,
                           const ResumeReports& reports, std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace korvix
