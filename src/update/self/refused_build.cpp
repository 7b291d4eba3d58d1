/*
 * Keeps a one-line record of an updater build that was turned away: its digest, a refusal word, a
 * time and a reason, separated by blanks. It also decides from that record whether to skip the
 * build. write_refused_build writes the line that parse_refused_build accepts, replacing the file
 * through a temporary file beside it. read_refused_build treats a missing, unreadable or malformed
 * record as no record, and left_alone then answers false.
 */
#include "update/self/refused_build.h"

#include "layout/failure.h"
#include "layout/updater_layout.h"
#include "system/ascii.h"
#include "system/file_system.h"
#include "system/temporary_file.h"

namespace korvix {

namespace {

constexpr std::string_view REFUSED = "refused";
constexpr std::string_view UNQUALIFIED = "unqualified";
constexpr std::string_view FAILED = "failed";
// A record is one short line; anything longer is not one.
constexpr std::size_t MAX_RECORD_BYTES = 4096;

// The next word of `text` up to a blank, removing it and the blank.
std::string_view next_word(std::string_view& text) {
  const std::size_t blank = text.find(' ');
  const std::string_view word = text.substr(0, blank);
  // With no blank, the whole rest is the word and the text is left empty, so later words come out
  // empty.
  text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  return word;
}

}  // namespace

std::optional<RefusedBuild> parse_refused_build(std::string_view contents) {
  if (contents.size() > MAX_RECORD_BYTES || !contents.ends_with('\n')) return std::nullopt;
  contents.remove_suffix(1);
  if (contents.find('\n') != std::string_view::npos) return std::nullopt;
  RefusedBuild build;
  build.sha256 = std::string(next_word(contents));
  if (build.sha256.empty()) return std::nullopt;
  const std::string_view refusal = next_word(contents);
  if (refusal == REFUSED) {
    build.refusal = Refusal::refused;
  } else if (refusal == UNQUALIFIED) {
    build.refusal = Refusal::unqualified;
  } else if (refusal == FAILED) {
    build.refusal = Refusal::failed;
  } else {
    return std::nullopt;
  }
  const std::string_view at = next_word(contents);
  // At most 19 digits: 9999999999999999999 is below 2^64, so the sum below cannot overflow.
  if (at.empty() || at.size() > 19) return std::nullopt;
  for (const char c : at) {
    if (c < '0' || c > '9') return std::nullopt;
    build.at = build.at * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Whatever follows the time, blanks included, is the reason.
  build.reason = std::string(contents);
  return build;
}

std::optional<RefusedBuild> read_refused_build() {
  try {
    const std::optional<std::string> contents = read_file_if_exists(layout().REFUSED_UPDATER_FILE);
    return contents ? parse_refused_build(*contents) : std::nullopt;
  } catch (const Failure&) {
    // An unreadable record counts as none, so the build is not skipped for it.
    return std::nullopt;
  }
}

void write_refused_build(const RefusedBuild& build) {
  const std::string& path = layout().REFUSED_UPDATER_FILE;
  std::string reason = build.reason;
  for (char& c : reason) {
    // Line breaks in the reason would split the record and make it fail to parse.
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string_view word = build.refusal == Refusal::refused       ? REFUSED
                                : build.refusal == Refusal::unqualified ? UNQUALIFIED
                                                                         : FAILED;
  std::string line = build.sha256 + " " + std::string(word) + " " + std::to_string(build.at) + " " + reason;
  // The reason is the longest part: cut, the record stays one line that parses.
  if (line.size() >= MAX_RECORD_BYTES) line.resize(MAX_RECORD_BYTES - 1);
  line += '\n';
  TemporaryFile file = TemporaryFile::beside(path);
  write_all(file.fd(), line, file.path());
  file.flush_and_rename(path);
}

bool left_alone(const std::optional<RefusedBuild>& record, std::string_view sha256, std::uint64_t now) {
  if (!record || record->sha256 != ascii_lower(sha256)) return false;
  if (record->refusal == Refusal::refused) return true;
  // A time ahead of `now` is not left alone, and `at <= now` also keeps the unsigned subtraction
  // from wrapping.
  return record->at <= now && now - record->at < RETRY_UNQUALIFIED_SECONDS;
}

}  // namespace korvix
