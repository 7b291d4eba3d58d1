#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvix {

// The one failure type of the updater: it carries a description that a person can read,
// in the form "what failed: why". It is caught only where the run decides what to do.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Standard output cannot be written. Deliberately not a Failure: no handler of the run catches
// it, so it ends the run at the entry's last-resort handler with the files as they stand.
struct OutputFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of a system call, with its error number for the handlers that tell one cause from
// another (a disk without room, say).
struct SystemFailure : Failure {
  SystemFailure(const std::string& description, int number) : Failure(description), error(number) {}
  int error;
};

// A failure of a system call: "{what}: {strerror(error)}".
SystemFailure system_failure(std::string_view what, int error);

// Whether `failure` is a system call's that found no room: a full file system (ENOSPC) or a
// user's quota used up (EDQUOT).
bool lack_of_space(const Failure& failure);

}  // namespace korvix
