#pragma once

#include <string_view>

namespace korvix {

// Every process of the user running the updater (its real user id) whose full command line
// matches this (as pgrep -f matches: an extended regular expression, case-sensitive) is taken for
// the application; other users' processes are never signalled.
inline constexpr std::string_view PROCESS_PATTERN = "Korvix";

// Stops every running instance of the application of this user through pgrep -u, kill and ps: a termination
// request to each, 2 seconds' grace, a forced kill for any still present, 1 second more.
// Reports everything itself; true when at least one process was found and signalled.
bool kill_korvix_if_running();

}  // namespace korvix
