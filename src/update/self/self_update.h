#pragma once

#include "update/remote_meta.h"

namespace korvix {

// The updater's update of itself, the last step of a run with a public key built in: when the
// verified manifest announces an updater build of another version than this one, and the
// application's version is recorded as the manifest's (its build staged or installed), the build
// is downloaded into a scratch copy of the local folder (free space, signed size and run deadline
// as for the application's build), its digest, machine, embedded version and trusted keys (it
// must trust the key that verified this run's manifest) are checked, it qualifies
// (qualification.h) with a proof that its own key verified the live manifest, and it replaces
// this executable (replacement.h): "Updated korvix_updater {own} -> {new}; the next run uses it."
// Anything else is one line, "Did not update korvix_updater to {new}: {reason}", which leaves the
// executable as it is and the scratch copy removed. A build refused for its signed bytes is
// recorded and never downloaded again; one whose download was not the signed bytes (another
// digest, longer than signed), that did not qualify, or that could not replace this executable is
// tried again a day later (refused_build.h); one whose qualifying run met a release announced
// meanwhile, or whose download failed otherwise, is tried again by the next run. Every run also
// ends what a run killed during this step left in the local folder. The application's files are
// never touched here, and nothing here fails the run.
void update_updater(const RemoteMeta& remote);

}  // namespace korvix
