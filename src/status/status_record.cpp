/*
 * Writes the status record in the Prometheus text format at the end of a run. The run's noted
 * outcome is combined with values read back from the record before, then rendered into a temporary
 * file beside the record that is finally given its name. The last check time, the count of
 * failures in a row and the versions carry forward, so a run that learns nothing new keeps what an
 * earlier one knew. StatusRecordAtEnd triggers the write when its scope ends, unless an exception
 * is leaving it.
 */
#include "status/status_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "layout/failure.h"
#include "layout/log.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "system/file_system.h"
#include "system/temporary_file.h"
#include "system/utf8.h"
#include "update/local_version.h"

namespace korvix {

namespace {

// Shown for a version that is not known; parse_previous_record never carries it forward as a
// version.
constexpr std::string_view UNKNOWN = "unknown";
// A record is a few kilobytes; a file much larger than that under its name is not one.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

// Of these names, only LAST_CHECK, FAILURES_IN_A_ROW and VERSIONS are read back from the record
// before; the rest are written fresh on each run.
constexpr std::string_view RUN_TIME = "korvix_updater_last_run_timestamp_seconds";
constexpr std::string_view OUTCOME = "korvix_updater_outcome";
constexpr std::string_view FAILURE = "korvix_updater_failure";
constexpr std::string_view VERSIONS = "korvix_updater_version_info";
constexpr std::string_view LAST_CHECK = "korvix_updater_last_check_timestamp_seconds";
constexpr std::string_view FAILURES_IN_A_ROW = "korvix_updater_consecutive_failures";
constexpr std::string_view BUILD_WAY = "korvix_updater_build_way";
constexpr std::string_view BUILD_FETCHED = "korvix_updater_build_fetched_bytes";

// Each metric is declared as a gauge by a HELP line and a TYPE line ahead of its samples.
void append_metric_head(std::string& out, std::string_view name, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
}

template <typename Number>
void append_sample(std::string& out, std::string_view name, Number value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Up to 18 digits, which every type used here holds; a record writes far fewer.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  Number value = 0;
  for (const char c : text) {
    // Signs, blanks and dots are refused, so a value such as "-1" or "1.5" leaves the caller's
    // default in place.
    if (c < '0' || c > '9') return std::nullopt;
    value = static_cast<Number>(value * 10 + (c - '0'));
  }
  return value;
}

// The labels of a sample, `{name="value",...}` without the braces' surroundings, each value
// unescaped; nothing when they cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_labels(std::string_view text) {
  // For example installed="1.2",announced="a\"b" gives the pairs (installed, 1.2) and (announced,
  // a"b); empty text gives an empty list rather than nothing.
  std::vector<std::pair<std::string, std::string>> labels;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos || equals + 1 >= text.size() || text[equals + 1] != '"') return std::nullopt;
    std::string name(text.substr(pos, equals - pos));
    std::string value;
    std::size_t at = equals + 2;
    for (;; ++at) {
      if (at >= text.size()) return std::nullopt;
      if (text[at] == '"') break;
      if (text[at] == '\\') {
        if (++at >= text.size()) return std::nullopt;
        // Undoes label_value's escaping: \n becomes a line feed, and any other escaped character
        // stands for itself.
        value += text[at] == 'n' ? '\n' : text[at];
      } else {
        value += text[at];
      }
    }
    labels.emplace_back(std::move(name), std::move(value));
    pos = at + 1;
    if (pos < text.size()) {
      // After a closing quote, only a comma or the end of the text may follow.
      if (text[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  return labels;
}

std::optional<std::string> recorded_local_version() {
  try {
    // A version.txt that cannot be read becomes an unknown version in the record rather than a
    // failure of the write.
    return read_local_version();
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// The text of the record before, when there is one that may be one.
std::optional<std::string> read_previous(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A record that is missing or cannot be opened counts as none; a Failure raised while reading it
  // is caught in write_status_record.
  if (fd < 0) return std::nullopt;
  Fd file(fd);
  std::string text;
  char buffer[8192];
  while (const std::size_t count = read_some(file.get(), buffer, sizeof buffer, path)) {
    text.append(buffer, count);
    // An oversized file counts as no record, so none of its values carry forward.
    if (text.size() > MAX_RECORD_BYTES) return std::nullopt;
  }
  return text;
}

// mkostemp makes the file readable by its owner alone; node exporter runs as another user.
void make_readable(const TemporaryFile& file) {
  // umask can only be read by setting it, so it is set to 0 and restored at once; with a mask of
  // 022 the file gets 0644, as a plainly created file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(file.fd(), 0666 & ~mask) != 0) throw system_failure("cannot set the permissions of " + file.path(), errno);
}

}  // namespace

std::string label_value(std::string_view text) {
  // Repaired first so that every position decodes; the U+FFFD fallback below covers any position
  // that still does not.
  const std::string valid = repair_utf8(text);
  std::string shown;
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::optional<CodePoint> point = decode_code_point(valid, pos);
    const char32_t c = point ? point->value : U'\uFFFD';
    const std::size_t length = point ? point->length : 1;
    std::string piece;
    // Line feeds survive here and are escaped as \n below; every other control character becomes
    // U+FFFD.
    if (c != '\n' && is_control(c)) {
      append_utf8(piece, U'\uFFFD');
    } else {
      piece.assign(valid, pos, length);
    }
    // The limit counts bytes before escaping and is checked per whole code point, so the text is
    // cut at the first character that does not fit, never inside one.
    if (shown.size() + piece.size() > MAX_LABEL_BYTES) break;
    shown += piece;
    pos += length;
  }
  std::string escaped;
  // Backslash, double quote and line feed are the characters the text format requires to be
  // escaped in a label value.
  for (const char c : shown) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Every label set of each metric is written, with 1 for the one that applies and 0 for the rest,
// so the same series exist after every run.
std::string render_status_record(const StatusRecord& record) {
  std::string out =
      "# The outcome of korvix_updater's last run, rewritten whole at the end of each run.\n"
      "# Names and alert rules: man korvix_updater, STATUS RECORD.\n";
  append_metric_head(out, RUN_TIME, "When the last run ended, in seconds since 1970.");
  append_sample(out, RUN_TIME, record.run_time);
  append_metric_head(out, OUTCOME, "The last run's outcome: 1 for the outcome it had, 0 for the others.");
  for (const Outcome outcome : ALL_OUTCOMES) {
    out.append(OUTCOME).append("{outcome=\"").append(outcome_name(outcome)).append("\"} ");
    out.append(outcome == record.outcome ? "1\n" : "0\n");
  }
  append_metric_head(out, FAILURE,
                     "The kind of the last run's failure: 1 for its kind, 0 for the others (all 0 when it did not fail).");
  for (const FailureKind kind : RECORDED_FAILURE_KINDS) {
    // Every kind is 0 unless the outcome is failed, whatever failure the record holds.
    const bool this_kind = record.outcome == Outcome::failed && record.failure == kind;
    out.append(FAILURE).append("{kind=\"").append(failure_kind_name(kind)).append("\"} ");
    out.append(this_kind ? "1\n" : "0\n");
  }
  append_metric_head(out, VERSIONS,
                     "Always 1: the application's version installed, the version announced at the last completed "
                     "check, and the updater's own.");
  out.append(VERSIONS).append("{installed=\"").append(label_value(record.installed));
  out.append("\",announced=\"").append(label_value(record.announced));
  out.append("\",updater=\"").append(label_value(record.updater)).append("\"} 1\n");
  append_metric_head(out, LAST_CHECK,
                     "When a run last completed a check (the manifest fetched and believed), in seconds since 1970; "
                     "0 for never.");
  append_sample(out, LAST_CHECK, record.last_check_time);
  append_metric_head(out, FAILURES_IN_A_ROW, "Runs in a row that failed, the last run included; 0 after one that did not.");
  append_sample(out, FAILURES_IN_A_ROW, record.consecutive_failures);
  append_metric_head(out, BUILD_WAY,
                     "The way the last run obtained the build it staged by: 1 for its way, 0 for the others (all 0 when it "
                     "staged none).");
  for (const std::string_view way : BUILD_WAYS) {
    out.append(BUILD_WAY).append("{way=\"").append(way).append("\"} ");
    // With no build way every way is 0, since comparing an empty optional with a value is false.
    out.append(record.build_way == way ? "1\n" : "0\n");
  }
  append_metric_head(out, BUILD_FETCHED, "Bytes of the build that the last run fetched to stage it (0 when it staged none).");
  append_sample(out, BUILD_FETCHED, record.build_way ? record.build_fetched : 0);
  return out;
}

PreviousRecord parse_previous_record(std::string_view text) {
  PreviousRecord previous;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Comment lines and blank lines are skipped, as are samples of any metric that is not read
    // back.
    if (line.empty() || line.front() == '#') continue;
    // The name is everything before the last blank, so blanks inside quoted label values do not
    // split it.
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (name == LAST_CHECK) {
      if (const auto seconds = whole_number<std::int64_t>(value)) previous.last_check_time = *seconds;
    } else if (name == FAILURES_IN_A_ROW) {
      if (const auto count = whole_number<std::uint64_t>(value)) previous.consecutive_failures = *count;
    } else if (name.starts_with(std::string(VERSIONS) + "{") && name.ends_with('}')) {
      const auto labels = parse_labels(name.substr(VERSIONS.size() + 1, name.size() - VERSIONS.size() - 2));
      if (!labels) continue;
      for (const auto& [label, version] : *labels) {
        // An unknown version leaves the field empty rather than recording "unknown" as a version.
        if (version == UNKNOWN) continue;
        if (label == "installed") previous.installed = version;
        if (label == "announced") previous.announced = version;
      }
    }
  }
  return previous;
}

StatusRecord next_status_record(const RunOutcome& run, const PreviousRecord& previous, std::int64_t now,
                                std::string_view updater_version, std::optional<std::string> (*recorded_version)()) {
  StatusRecord record;
  record.run_time = now;
  record.outcome = final_outcome(run);
  if (record.outcome == Outcome::failed) record.failure = run.failure;
  record.updater = std::string(updater_version);
  // For example, two failures in a row before and a failed run now give 3; any run that did not
  // fail gives 0.
  record.consecutive_failures = record.outcome == Outcome::failed ? previous.consecutive_failures + 1 : 0;
  // Only note_check sets local_version, so its presence means the run completed a check.
  const bool checked = run.local_version.has_value();
  record.last_check_time = checked ? now : previous.last_check_time;
  // The announced version falls back from this run to the record before, and then to unknown.
  record.announced = run.announced.value_or(previous.announced.value_or(std::string(UNKNOWN)));
  // version.txt names the pending build while one waits, so it names the installed build only
  // when nothing is pending: when the check read it after an installation that did not fail, or,
  // without a check, right after an installation (nothing was staged since).
  std::optional<std::string> installed;
  if (run.install_failed) {
    installed = previous.installed;
  } else if (checked) {
    installed = run.local_version;
  } else if (run.installed || !previous.installed) {
    // The version is read now through recorded_version, which write_status_record passes as
    // recorded_local_version; with no installed version in the previous record, this is the only
    // source left.
    installed = recorded_version();
  } else {
    installed = previous.installed;
  }
  record.installed = installed.value_or(std::string(UNKNOWN));
  // The build way and its bytes enter the record only when the outcome is staged; an installed or
  // failed run reports none.
  if (record.outcome == Outcome::staged) {
    record.build_way = run.build_way;
    record.build_fetched = run.build_fetched;
  }
  return record;
}

void write_status_record() {
  const std::string& path = layout().STATUS_FILE;
  PreviousRecord previous;
  try {
    if (const auto text = read_previous(path)) previous = parse_previous_record(*text);
  } catch (const Failure&) {
    // A record that cannot be read is replaced like a missing one.
  }
  const StatusRecord record = next_status_record(run_outcome(), previous, static_cast<std::int64_t>(std::time(nullptr)),
                                                 UPDATER_VERSION, &recorded_local_version);
  try {
    // The file is made and filled beside the record, and only flush_and_rename gives it the
    // record's name.
    TemporaryFile file = TemporaryFile::beside(path);
    make_readable(file);
    write_all(file.fd(), render_status_record(record), file.path());
    file.flush_and_rename(path);
  } catch (const Failure& failure) {
    log("Failed to write the status record:", failure);
  }
}

// Counts the exceptions already in flight when the guard is made, so an exception being handled
// around the guard does not suppress the write.
StatusRecordAtEnd::StatusRecordAtEnd() : unwinding_before_(std::uncaught_exceptions()) {}

StatusRecordAtEnd::~StatusRecordAtEnd() {
  // More exceptions in flight than at construction means a throw is leaving the scope, so the
  // record is not written. For example, a guard made with 0 in flight and destroyed while one
  // propagates sees 1 > 0.
  if (std::uncaught_exceptions() > unwinding_before_) return;
  // Nothing may leave the destructor, which is implicitly noexcept, because a throw from it would
  // end the process through std::terminate.
  try {
    write_status_record();
  } catch (...) {
    // Only standard output failing is left (the line above): the run's work is done, and the
    // record is written or left as it was.
  }
}

}  // namespace korvix
