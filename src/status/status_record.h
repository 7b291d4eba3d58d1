#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status/outcome.h"

namespace korvix {

// The status record: STATUS_FILE (korvix_updater.prom in the local folder), rewritten whole at
// the end of every run that got past the lock, in the Prometheus text exposition format, so that
// node exporter's textfile collector can read it through a symbolic link and a person can read it
// too. It holds no text from a server beyond the announced version, bounded and escaped.

// A version as a label value holds at most this many bytes (cut at a character boundary).
inline constexpr std::size_t MAX_LABEL_BYTES = 128;

// What one record says.
struct StatusRecord {
  std::int64_t run_time = 0;  // when the run ended, seconds since 1970
  Outcome outcome = Outcome::up_to_date;
  std::optional<FailureKind> failure;  // with the outcome `failed`
  std::string installed;               // the version installed, "unknown" when not known
  std::string announced;               // the version announced at the last completed check, or "unknown"
  std::string updater;                 // this updater's version
  std::int64_t last_check_time = 0;    // when a run last completed a check; 0 for never
  std::uint64_t consecutive_failures = 0;
  std::optional<std::string> build_way;  // the way the run obtained the build it staged by (BUILD_WAYS)
  std::uint64_t build_fetched = 0;       // and the bytes of the build that way fetched
};

// What a record takes over from the one before it.
struct PreviousRecord {
  std::int64_t last_check_time = 0;
  std::uint64_t consecutive_failures = 0;
  std::optional<std::string> installed;
  std::optional<std::string> announced;
};

// The record's text.
std::string render_status_record(const StatusRecord& record);

// What the text of an earlier record says; a text that is not one (or a line that cannot be read)
// gives the defaults for what it does not say.
PreviousRecord parse_previous_record(std::string_view text);

// `text` as a label value between double quotes: invalid UTF-8 repaired, other control
// characters shown as U+FFFD, bounded to MAX_LABEL_BYTES, then backslash, double quote and line
// feed escaped as the format requires.
std::string label_value(std::string_view text);

// The record that follows `previous` for a run that noted `run` and ended at `now`.
// `recorded_version` is the version in version.txt, read only when the run learnt the installed
// version no other way (it installed a build, then could not check).
StatusRecord next_status_record(const RunOutcome& run, const PreviousRecord& previous, std::int64_t now,
                                std::string_view updater_version, std::optional<std::string> (*recorded_version)());

// Reads the record before, composes this run's and writes it whole (temporary file, flush,
// rename). A record that cannot be written is reported with one line and changes nothing else.
void write_status_record();

// Writes the status record when the scope of a run ends normally, that is at each of its handled
// ends. A failure that nothing handles unwinds past it and leaves the record before whole.
class StatusRecordAtEnd {
 public:
  StatusRecordAtEnd();
  ~StatusRecordAtEnd();
  StatusRecordAtEnd(const StatusRecordAtEnd&) = delete;
  StatusRecordAtEnd& operator=(const StatusRecordAtEnd&) = delete;

 private:
  int unwinding_before_;
};

}  // namespace korvix
