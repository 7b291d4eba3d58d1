#pragma once

#include <string>

namespace korvix {

// Puts the updater build at `candidate` (complete, executable, on the file system of the local
// folder) in place of the running executable UPDATER_FILE, keeping the build it replaces as
// PREVIOUS_UPDATER_FILE: the candidate is flushed, the running build linked (or, where links
// cannot be made, copied) to the previous name, the candidate renamed over UPDATER_FILE and the
// folder flushed. At every moment UPDATER_FILE is the whole old build or the whole new one, and a
// run that is killed leaves at worst an older PREVIOUS_UPDATER_FILE. Failures are raised; one
// before the rename leaves UPDATER_FILE as it was.
void replace_updater(const std::string& candidate);

}  // namespace korvix
