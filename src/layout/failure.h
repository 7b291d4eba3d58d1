#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvix {

// What a failure was about, as far as the code that raised it can tell: the status record names
// it (never the description, which may carry a server's text). A failure raised without a kind
// is `unclassified`, and the handler that catches it says what it was about.
enum class FailureKind {
  unclassified,
  network,    // the server could not be reached or the transfer broke off (time-outs and deadline included)
  status,     // the server answered with a status from 400 to 599
  manifest,   // a manifest (or its signature file) that cannot be read as one, or too large
  signature,  // a signature that is malformed, by an unknown key, does not verify, or vouches for other fields
  expired,    // a signed manifest past its expiry time
  replay,     // a signed manifest older than one accepted before
  clock,      // a signed manifest dated well after this machine's clock
  digest,     // a build whose digest differs from the manifest's
  size,       // a build longer than its signed size
  disk,       // no room left: the disk or a quota is full, or too little is free for the build
  platform,   // a build that cannot run on this machine, or whose header cannot be read
  install,    // installing the pending build failed
  system,     // a local file operation or system call failed (permissions, I/O, ...)
};

// The one failure type of the updater: it carries a description that a person can read,
// in the form "what failed: why", and what it was about. It is caught only where the run decides
// what to do.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
  Failure(FailureKind of, const std::string& description) : std::runtime_error(description), kind(of) {}
  FailureKind kind = FailureKind::unclassified;
};

// Standard output cannot be written. Deliberately not a Failure: no handler of the run catches
// it, so it ends the run at the entry's last-resort handler with the files as they stand.
struct OutputFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of a system call, with its error number for the handlers that tell one cause from
// another: of kind `disk` when there is no room left (ENOSPC, EDQUOT), `system` otherwise.
struct SystemFailure : Failure {
  SystemFailure(const std::string& description, int number);
  int error;
};

// A failure of a system call: "{what}: {strerror(error)}".
SystemFailure system_failure(std::string_view what, int error);

// Whether `failure` is a system call's that found no room: a full file system (ENOSPC) or a
// user's quota used up (EDQUOT).
bool lack_of_space(const Failure& failure);

}  // namespace korvix
