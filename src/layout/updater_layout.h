#pragma once

#include <string>
#include <string_view>

#include "layout/settings.h"

namespace korvix {

// Every path and URL of a run, derived once at its start and read-only afterwards.
struct UpdaterLayout {
  std::string LOCAL_DIR;         // folder of the running executable
  std::string LOCAL_VER_FILE;    // LOCAL_DIR/version.txt
  std::string SIGNED_TIME_FILE;  // LOCAL_DIR/signed-time.txt: newest signing time accepted (with a key)
  std::string STATUS_FILE;       // LOCAL_DIR/korvix_updater.prom: the outcome of the last run
  std::string UPDATE_DIR;        // LOCAL_DIR/updates
  std::string TMP_FILE;          // UPDATE_DIR/Korvix.lin.tmp: download in progress
  std::string FINAL_FILE;        // UPDATE_DIR/Korvix.lin: verified build, pending installation
  std::string DONE_FILE;         // UPDATE_DIR/Korvix.done: build installed last
  std::string DOWNLOAD_URL;      // BASE_URL/Korvix.lin
  std::string HOME_KORVIX_FILE;  // home/.korvix/Korvix: the installed application
  // The updater's own build (with a public key built in, a run may replace it by a newer one).
  std::string UPDATER_FILE;           // the running executable, LOCAL_DIR/korvix_updater
  std::string PREVIOUS_UPDATER_FILE;  // UPDATER_FILE.prev: the build it replaced last
  std::string REFUSED_UPDATER_FILE;   // LOCAL_DIR/updater-refused.txt: the last build it refused
  std::string QUALIFYING_FILE;        // LOCAL_DIR/qualifying: marks a scratch copy for a qualifying run
  std::string UPDATER_URL;            // BASE_URL/korvix_updater
};

// The layout for an executable named `executable` in `local_dir` and the home folder `home`.
UpdaterLayout layout_for(std::string_view local_dir, std::string_view home,
                         std::string_view executable = UPDATER_FILE_NAME);

// The file of trusted certificate authorities that the setting `ca_bundle` (CA_BUNDLE) names for
// an updater in `local_dir`: a path beginning with "./" is relative to that folder (the updater's
// own, never the working folder), so the file can be installed with the updater; any other value
// is taken as it stands (an absolute path; empty for the system's store). Fails for a relative
// path when `local_dir` is empty (no layout derived yet).
std::string ca_bundle_file(std::string_view ca_bundle, std::string_view local_dir);

// Whether the setting `ca_bundle` names a file relative to the updater's own folder.
bool ca_bundle_beside_updater(std::string_view ca_bundle);

// The home folder: `home_variable` (the value of HOME) when set, otherwise the user database's
// entry for the real user; trailing "/" dropped, "/" when nothing is left. Fails when neither
// source gives a folder, or when HOME is not an absolute path (a relative HOME, or one starting
// with "~" that no shell expanded, would put the application somewhere unintended).
std::string home_folder(const char* home_variable);

// The path of the running executable, resolved through symbolic links.
std::string executable_path();

// The folder that holds the running executable, resolved through symbolic links.
std::string executable_folder();

// Derives the layout of this process from its executable and its environment.
UpdaterLayout derive_layout();

// The process-wide layout. `set_layout` is called once, at the start of the run.
const UpdaterLayout& layout();
void set_layout(UpdaterLayout value);

}  // namespace korvix
