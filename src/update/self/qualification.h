#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/remote_meta.h"

namespace korvix {

// A candidate build of the updater qualifies by doing what a run does, against the live server
// with its own keys, certificate authorities and base URL, in a scratch copy of the local folder:
// it must end with status 0 and, as its last line, "Already up-to-date. Nothing to do." It runs
// in {scratch}/app, beside copies of version.txt and of the signed-time record and with nothing
// pending, with {scratch}/home as its HOME and the empty folder {scratch}/bin as its PATH, so it
// reaches neither the real local folder, nor ~/.korvix, nor any process (the process utilities
// are not on its PATH), with {scratch} as its working folder and in a process group of its own.
// The marker QUALIFYING_FILE in its folder tells it that it qualifies: it then downloads no
// application build, draws no rollout seed and never replaces itself, and its User-Agent says so.
// Once its own keys have verified the live manifest, it writes the id of the key that did into
// VERIFIED_KEY_FILE_NAME of its folder: the proof that it verifies what it believes.
inline constexpr std::string_view VERIFIED_KEY_FILE_NAME = "verified-key";

struct QualifyingCopy {
  std::string folder;     // {scratch}, its working folder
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

// How a qualifying run ended: up to date with the live manifest, having verified it with the key
// `verified_key` (nothing when it wrote no proof); on a manifest that announces another release
// than the copy's version.txt, which the next run tries again; or otherwise.
enum class QualifyingEnd { up_to_date, release_moved, failed };

struct QualifyingResult {
  QualifyingEnd end = QualifyingEnd::failed;
  std::optional<std::string> verified_key;
  std::string why_not;  // when it failed
};

// Copies version.txt and the signed-time record into the copy, writes the marker, and runs the
// candidate (already executable) there. When it failed, why not names its last line: "its
// qualifying run ended with status 0 and the line: {line}", or that it did not end within
// qualification_seconds(), when its whole process group is killed. Failures to prepare or start
// it are raised.
QualifyingResult qualify(const QualifyingCopy& copy);

// Whether this run is a qualifying one, in a scratch copy: a folder that cannot be looked at
// counts as one, so that nothing is downloaded or replaced on a doubt.
bool qualifying_run();

// The line that ends a qualifying run whose live manifest announces `remote` while its copy of
// version.txt says `local`: a release published meanwhile, which a qualifying run leaves to the
// real one.
std::string release_moved_line(std::string_view local, std::string_view remote);

// In a qualifying run, records the key that verified `remote` (its signing_key) in the proof
// file; nothing without one. Failures are raised.
void record_verified_key(const RemoteMeta& remote);

}  // namespace korvix
