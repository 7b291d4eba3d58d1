#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace korvix {

// Whether a child's standard output and error are read by the updater or written straight to
// the updater's own streams.
enum class ChildOutput { capture, share };

struct ChildResult {
  int exit_status = 0;  // the child's exit status, or 128 + the signal that ended it
  std::string out;      // captured standard output (empty when shared)
  std::string err;      // captured standard error (empty when shared)
  bool timed_out = false;  // killed for running past its time (run_executable only)
};

// Runs the program `argv[0]`, found on PATH (the system's default search path when PATH is not
// set), with `argv` as its arguments and no shell, and waits for it to end. It inherits the
// environment and standard input. A program that cannot be started is a failure, never an exit
// status.
ChildResult run_program(const std::vector<std::string>& argv, ChildOutput output);

// Runs the executable at `path` (not searched for) with `argv` as its arguments, exactly
// `environment` ("NAME=value" each) as its environment, `working_folder` as its working folder,
// standard input from /dev/null and no other descriptor of the updater's past its standard output
// and error, in a process group of its own, and waits for it to end, capturing both outputs (the
// last `max_output` bytes of each are kept). When it has not ended after `limit`, its whole group
// is killed (SIGKILL), it is reaped, and `timed_out` is set; once it has ended, what is left of
// its group is killed before it is reaped (while its group cannot be another's). A program that
// cannot be started is a failure, never an exit status.
ChildResult run_executable(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, const std::string& working_folder,
                           std::chrono::milliseconds limit, std::size_t max_output);

}  // namespace korvix
