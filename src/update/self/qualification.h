#pragma once

#include <optional>
#include <string>

namespace korvix {

// A candidate build of the updater qualifies by doing what a run does, against the live server
// with its own keys, certificate authorities and base URL, in a scratch copy of the local folder:
// it must end with status 0 and, as its last line, "Already up-to-date. Nothing to do." It runs
// in {scratch}/app, beside copies of version.txt and of the signed-time record and with nothing
// pending, with {scratch}/home as its HOME and the empty folder {scratch}/bin as its PATH, so it
// reaches neither the real local folder, nor ~/.korvix, nor any process (the process utilities
// are not on its PATH). The marker QUALIFYING_FILE in its folder tells it that it qualifies: it
// then never replaces itself.
struct QualifyingCopy {
  std::string local;      // {scratch}/app, its local folder
  std::string candidate;  // {scratch}/app/{the updater's name}: where the candidate is downloaded
  std::string home;       // {scratch}/home
  std::string search_path;  // {scratch}/bin
};

// Creates the copy's folders in `scratch` (an empty folder); the candidate and the copies of the
// records come later.
QualifyingCopy make_qualifying_copy(const std::string& scratch);

// The most seconds a qualifying run may take: an up-to-date check makes at most four small
// requests (the manifest and its signature, once more past the caches when they disagree), each
// allowed a time-out to connect and one for data, as the fixed allowance of the run's deadline
// is (8 * REQUEST_TIMEOUT); one REQUEST_TIMEOUT more for starting, locking and deriving its
// layout. 135 seconds with the default time-out.
long qualification_seconds();

// Copies version.txt and the signed-time record into the copy, writes the marker, and runs the
// candidate (already executable) there. Nothing when it qualified; otherwise why not, naming its
// last line: "its qualifying run ended with status 0 and the line: {line}", or that it did not
// end within qualification_seconds(). Failures to prepare or start it are raised.
std::optional<std::string> qualify(const QualifyingCopy& copy);

}  // namespace korvix
