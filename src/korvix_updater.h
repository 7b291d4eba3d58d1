#pragma once

#include <string_view>

#include "update/remote_meta.h"

namespace korvix {

// The last line of a run that finds the manifest's version installed or staged: what a new
// build of the updater must end with to qualify.
inline constexpr std::string_view UP_TO_DATE_LINE = "Already up-to-date. Nothing to do.";

// The two phases of a run, called by the run driver at fixed points. Each reports its own
// outcome and returns normally, except for the failures that nothing is meant to handle.

// Installs a pending update, if there is one. Called first, before the server is contacted.
void process_pending_update();

// Stages the build that the manifest announces. Called last, when the versions differ.
void stage_new_build(const RemoteMeta& remote);

// One run of the updater: derive the layout, prepare the staging folder, install whatever is
// pending, compare the local and remote versions and stage a new build when they differ.
// Returns the exit status of every handled outcome (0, or 1 when the staging folder cannot be
// created); failures that no handler catches leave it.
int run_update();

}  // namespace korvix
