#include "update/self/qualification.h"

#include <fcntl.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "korvix_updater.h"
#include "layout/failure.h"
#include "layout/paths.h"
#include "layout/settings.h"
#include "layout/updater_layout.h"
#include "system/child_process.h"
#include "system/file_system.h"
#include "update/transfer/run_deadline.h"

extern char** environ;

namespace korvix {

namespace {

// The beginning of release_moved_line, by which the updater tells that end of its candidate's run.
constexpr std::string_view RELEASE_MOVED_START = "Qualifying run: the server now announces ";

// Enough of the candidate's output for its last lines; the rest is dropped as it comes.
constexpr std::size_t MAX_OUTPUT = 64 * 1024;

// Writes `contents` into the new file `path`.
void write_new_file(const std::string& path, std::string_view contents) {
  Fd file = open_file(path, O_WRONLY | O_CREAT | O_EXCL, "cannot create");
  write_all(file.get(), contents, path);
  close_file(file, path);
}

// Copies the file `from` to the new file `to`, when `from` exists.
void copy_if_exists(const std::string& from, const std::string& to) {
  if (const std::optional<std::string> contents = read_file_if_exists(from)) write_new_file(to, *contents);
}

// The updater's environment with HOME and PATH replaced: whatever else the HTTPS client reads (a
// proxy, say) is what the candidate's runs will read.
std::vector<std::string> candidate_environment(const QualifyingCopy& copy) {
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("HOME=") || variable.starts_with("PATH=")) continue;
    variables.emplace_back(variable);
  }
  variables.push_back("HOME=" + copy.home);
  variables.push_back("PATH=" + copy.search_path);
  return variables;
}

// The last line of `output`, without its line feed; empty when there is none.
std::string last_line(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  const std::size_t start = output.rfind('\n');
  return std::string(start == std::string_view::npos ? output : output.substr(start + 1));
}

}  // namespace

long qualification_seconds() { return run_base_seconds() + REQUEST_TIMEOUT; }

QualifyingCopy make_qualifying_copy(const std::string& scratch) {
  const std::string& executable = layout().UPDATER_FILE;
  const QualifyingCopy copy{
      .folder = scratch,
      .local = join_path(scratch, "app"),
      .candidate = join_path(join_path(scratch, "app"), executable.substr(executable.rfind('/') + 1)),
      .home = join_path(scratch, "home"),
      .search_path = join_path(scratch, "bin"),
  };
  for (const std::string& folder : {copy.local, copy.home, copy.search_path}) create_directories(folder);
  return copy;
}

QualifyingResult qualify(const QualifyingCopy& copy) {
  const UpdaterLayout& paths = layout();
  copy_if_exists(paths.LOCAL_VER_FILE, join_path(copy.local, LOCAL_VER_FILE_NAME));
  copy_if_exists(paths.SIGNED_TIME_FILE, join_path(copy.local, SIGNED_TIME_FILE_NAME));
  // Certificate authorities kept beside the updater go with it, at the same place in the copy.
  if (ca_bundle_beside_updater(CA_BUNDLE)) {
    const std::string ca_copy = ca_bundle_file(CA_BUNDLE, copy.local);
    create_directories(parent_path(ca_copy));
    copy_if_exists(ca_bundle_file(CA_BUNDLE, paths.LOCAL_DIR), ca_copy);
  }
  write_new_file(join_path(copy.local, QUALIFYING_FILE_NAME),
                 "This folder is a scratch copy in which a new korvix_updater build qualifies; it never replaces "
                 "itself here.\n");

  const long seconds = qualification_seconds();
  const ChildResult result = run_executable(copy.candidate, {copy.candidate}, candidate_environment(copy), copy.folder,
                                            std::chrono::seconds(seconds), MAX_OUTPUT);
  QualifyingResult qualifying;
  if (result.timed_out) {
    qualifying.why_not = "its qualifying run did not end within " + std::to_string(seconds) + " seconds";
    return qualifying;
  }
  const std::string line = last_line(result.out);
  if (result.exit_status == 0 && line == UP_TO_DATE_LINE) {
    qualifying.end = QualifyingEnd::up_to_date;
    // The proof is one key id and a line feed; anything else proves nothing.
    if (const std::optional<std::string> proof = read_file_if_exists(join_path(copy.local, VERIFIED_KEY_FILE_NAME));
        proof && proof->size() == 17 && proof->back() == '\n') {
      qualifying.verified_key = proof->substr(0, 16);
    }
    return qualifying;
  }
  if (result.exit_status == 0 && line.starts_with(RELEASE_MOVED_START)) {
    qualifying.end = QualifyingEnd::release_moved;
    return qualifying;
  }
  // A run that failed unhandled says why on standard error, last.
  const std::string error_line = last_line(result.err);
  const std::string last = result.exit_status != 0 && !error_line.empty() ? error_line : line;
  qualifying.why_not = "its qualifying run ended with status " + std::to_string(result.exit_status) +
                       (last.empty() ? std::string(" and no line") : " and the line: " + last);
  return qualifying;
}

bool qualifying_run() {
  try {
    return file_exists(layout().QUALIFYING_FILE);
  } catch (const Failure&) {
    return true;
  }
}

std::string release_moved_line(std::string_view local, std::string_view remote) {
  return std::string(RELEASE_MOVED_START) + std::string(remote) + ", not the " + std::string(local) +
         " of this copy: a qualifying run downloads no release.";
}

void record_verified_key(const RemoteMeta& remote) {
  if (!remote.signing_key) return;
  write_new_file(join_path(layout().LOCAL_DIR, VERIFIED_KEY_FILE_NAME), *remote.signing_key + "\n");
}

}  // namespace korvix
