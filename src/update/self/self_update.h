#pragma once

#include "update/remote_meta.h"

namespace korvix {

// The updater's update of itself, the last step of a run with a public key built in: when the
// verified manifest announces an updater build of another version than this one, and the
// application's version is recorded as the manifest's (its build staged or installed), the build
// is downloaded into a scratch copy of the local folder (free space, signed size and run deadline
// as for the application's build), its digest, machine and embedded version are checked, it
// qualifies (qualification.h), and it replaces this executable (replacement.h): "Updated
// korvix_updater {own} -> {new}; the next run uses it." Anything else is one line, "Did not
// update korvix_updater to {new}: {reason}", which leaves the executable as it is and the scratch
// copy removed; a build refused for its bytes is recorded and never downloaded again, one that did
// not qualify is tried again a day later (refused_build.h). Every run also removes what a run
// killed during this step left in the local folder. The application's files are never touched
// here, and nothing here fails the run.
void update_updater(const RemoteMeta& remote);

}  // namespace korvix
