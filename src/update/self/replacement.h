#pragma once

#include <string>

namespace korvix {

// Puts the updater build at `candidate` (complete, executable, on the file system of the local
// folder) in place of the running executable UPDATER_FILE, keeping the build it replaces as
// PREVIOUS_UPDATER_FILE: the candidate is flushed, the running build linked (or, where links
// cannot be made, copied) to PREVIOUS_UPDATER_FILE.new, the candidate renamed over UPDATER_FILE,
// and only then the kept build renamed over PREVIOUS_UPDATER_FILE and the folder flushed. At
// every moment UPDATER_FILE is the whole old build or the whole new one, and PREVIOUS_UPDATER_FILE
// the build that an earlier replacement kept until the new one stands. Failures are raised; one
// before the rename leaves both as they were (and the kept build removed).
void replace_updater(const std::string& candidate);

// Ends what a replacement killed midway left: PREVIOUS_UPDATER_FILE.new, renamed over
// PREVIOUS_UPDATER_FILE when it is another build than UPDATER_FILE (the new build stood already),
// removed otherwise, and the copy to that name cut short where links cannot be made, removed.
// Failures are raised.
void finish_killed_replacement();

}  // namespace korvix
